#pragma once

// Tool calls an answer ends in, tracked until the client returns their results.
// Between the answer and the client's next request no request is active, yet
// stopping the gateway would break the client's task; the open calls are what the
// stop refusal and the state snapshot report. A wait is settled when the client
// resends its history with the results appended (matched by a fingerprint of the
// history), or names the answer with previous_response_id and sends the results.
// The tracker watches the answer in the protocol the client receives.

#include <boost/json/value.hpp>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/request_activity.hpp"
#include "protocol/protocol.hpp"
#include "gateway/upstream_request_types.hpp"
#include "traces/response_capture.hpp"

namespace qv::gateway {

inline constexpr std::size_t kMaxFingerprintedItems = 8192;

// A running digest of a history as lowercase hex, held in place: a resent
// history has one for every item, and an allocation of its own for each (and a
// text key for each lookup among the remembered items) was about a fifth of
// fingerprinting the history.
struct HistoryDigest {
  std::array<char, 64> hex{};
  std::string_view text() const { return {hex.data(), hex.size()}; }
  friend bool operator==(const HistoryDigest&, const HistoryDigest&) = default;
};

struct HistoryFingerprint {
  struct Call {
    std::size_t index = 0;
    std::string call_id;
    std::string digest;
  };
  struct Output {
    std::size_t index = 0;
    std::string call_id;
  };
  // Entry i: the running digest after the first i normalized items.
  std::vector<HistoryDigest> prefixes;
  std::vector<Call> calls;
  std::vector<Output> outputs;
  bool complete = true;  // false past kMaxFingerprintedItems; then only the digest of nothing
};

// {"type","call_id","name","namespace","arguments"} of a function or custom tool
// call with an id and a name and readable arguments; nothing otherwise.
std::optional<boost::json::value> canonical_tool_call(const boost::json::value& item);
HistoryFingerprint history_fingerprint(const boost::json::value& input);
// The fingerprint of a Chat Completions body's messages as history_fingerprint
// gives it for the input of the body's Responses form, read from the messages
// where they lie; not complete when the body has no Responses form.
HistoryFingerprint chat_history_fingerprint(const boost::json::value& body);
// How many remembered history items fingerprinting has compared an item with so
// far, in this process: what a lookup costs, counted.
std::uint64_t remembered_step_comparisons();
// How many history items are remembered now.
std::size_t remembered_step_count();
// Lets go of every remembered history item: once the gateway is quiet they only
// hold memory, and the next request of a conversation hashes its history afresh.
void forget_remembered_steps();

// One per request; it goes with the answer. Destroying a tracker whose answer
// never ended drops its placeholder: a call the client never received in full
// can never be answered.
class ToolWaitTracker {
 public:
  ToolWaitTracker(std::shared_ptr<RequestActivity> activity, std::uint64_t sequence, ToolWait prototype,
                  protocol::Protocol client_protocol);
  ~ToolWaitTracker();
  ToolWaitTracker(const ToolWaitTracker&) = delete;
  ToolWaitTracker& operator=(const ToolWaitTracker&) = delete;

  const ToolWait& prototype() const { return prototype_; }
  protocol::Protocol client_protocol() const { return client_protocol_; }
  bool registered() const { return registered_; }
  bool finished() const { return finished_; }

 private:
  friend void settle_responses_tool_waits(ToolWaitTracker& tracker, const boost::json::value& body);
  friend void register_tool_wait(ToolWaitTracker& tracker);
  friend void finish_tool_wait_detection(ToolWaitTracker& tracker, const boost::json::value& answer);
  friend void observe_tool_wait_event(ToolWaitTracker& tracker, const boost::json::value& event,
                                      std::optional<std::string_view> raw_text,
                                      const boost::json::value* assembled);
  friend void observe_tool_wait_body(ToolWaitTracker& tracker, std::string_view body, bool truncated);
  friend std::shared_ptr<ToolWaitTracker> settle_tool_waits(const std::shared_ptr<RequestActivity>&, std::uint64_t,
                                                            const UpstreamConnection&, std::string_view,
                                                            std::string_view, const HistoryFingerprint&,
                                                            protocol::Protocol);
  void drop_placeholder();

  std::shared_ptr<RequestActivity> activity_;
  std::uint64_t sequence_;
  ToolWait prototype_;
  protocol::Protocol client_protocol_;
  std::vector<boost::json::value> gemini_calls_;
  bool registered_ = false;
  bool finished_ = false;
  bool history_unfingerprinted_ = false;
};

// Settles the waits that the request's resent history answers and returns the
// request's tracker. `input` is the request's input in Responses form (null when none).
std::shared_ptr<ToolWaitTracker> settle_tool_waits(const std::shared_ptr<RequestActivity>& activity,
                                                   std::uint64_t sequence, const UpstreamConnection& connection,
                                                   std::string_view client_id, std::string_view session_key,
                                                   const boost::json::value& input,
                                                   protocol::Protocol client_protocol);
// The same for a history fingerprinted already; one that is not complete is not
// matched against the waits.
std::shared_ptr<ToolWaitTracker> settle_tool_waits(const std::shared_ptr<RequestActivity>& activity,
                                                   std::uint64_t sequence, const UpstreamConnection& connection,
                                                   std::string_view client_id, std::string_view session_key,
                                                   const HistoryFingerprint& fingerprint,
                                                   protocol::Protocol client_protocol);
// Records the model and settles the wait of the answer named by previous_response_id
// (Responses clients only).
void settle_responses_tool_waits(ToolWaitTracker& tracker, const boost::json::value& body);

// One decoded event of the client stream, with the raw stream text received so far
// (nothing when not kept: the final Responses event's own response is used), and
// that text already re-assembled as a Responses answer when the caller has it.
void observe_tool_wait_event(ToolWaitTracker& tracker, const boost::json::value& event,
                             std::optional<std::string_view> raw_text,
                             const boost::json::value* assembled = nullptr);
// A whole answer body; a truncated capture can never show a usable call.
void observe_tool_wait_body(ToolWaitTracker& tracker, std::string_view body, bool truncated);

void register_tool_wait(ToolWaitTracker& tracker);
// Replaces the placeholder by the real wait, or removes it when the answer ended
// without a call the client can answer.
void finish_tool_wait_detection(ToolWaitTracker& tracker, const boost::json::value& answer);

// The tracker as the client relay feeds it with the answer the client receives.
std::shared_ptr<traces::ToolWaitTracker> relay_tool_waits(std::shared_ptr<ToolWaitTracker> tracker);

// With the activity lock held: inserts the prototype as a placeholder, or sets the
// overflow marker when the map is full.
void insert_tool_wait(RequestActivity& activity, std::uint64_t key, const ToolWait& prototype);

}  // namespace qv::gateway
