#pragma once

// The answer side of one Cursor agent run, without any I/O: received bytes,
// heartbeat ticks and the body's end go in; the client messages to send back
// and, once the turn is over, the outcome come out. The run's network loop is
// a thin wrapper around it, so every rule of the exchange is testable with
// frames alone.
//
// Tool calls are never run here: they end the turn and go back to the client,
// whose results come with its next request.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace qv::protocol {

// Documents of one run by their raw 32-byte SHA-256 digest, which is how the
// service names them in its blob requests.
struct CursorBlobStore {
  std::unordered_map<std::string, std::string> blobs;
};

// Stores `bytes` under their digest and gives the digest (32 raw bytes).
std::string cursor_blob_store(CursorBlobStore& store, std::string_view bytes);

// How a run ended: the answer document (a chat.completion, or an error document
// carrying "_cursor_status"), or one failure text.
using CursorOutcome = std::expected<boost::json::value, std::string>;

struct CursorStep {
  // Encoded client messages (not yet enveloped), to be sent in this order.
  std::vector<std::string> replies;
  // Set once the exchange is over; nothing more is read or sent then.
  std::optional<CursorOutcome> outcome;
};

inline constexpr std::size_t kCursorAnswerLimit = 33'554'432;

class CursorAnswerStream {
 public:
  // `tools` are the forwarded Chat function tools; `request_model` is the
  // client's "model" value, copied into the answer (null when it had none).
  CursorAnswerStream(const CursorBlobStore& blobs, std::vector<boost::json::value> tools,
                     boost::json::value request_model);

  // The heartbeat timer fired.
  CursorStep tick();
  // Bytes of the answer body arrived.
  CursorStep chunk(std::string_view bytes);
  // The answer body ended.
  CursorStep end();
  // Reading the answer body failed (including the total time-out).
  CursorStep broken();

  bool finished() const { return finished_; }

 private:
  CursorStep finish_now(CursorStep step);
  CursorStep fail(CursorStep step, std::string text);
  // Handles one data frame; false once the exchange is over.
  bool data_frame(std::string_view payload, CursorStep& step);
  bool interaction_update(std::string_view payload, CursorStep& step);
  bool exec_request(std::string_view payload, CursorStep& step);
  bool blob_request(std::string_view payload, CursorStep& step);
  std::expected<void, std::string> collect_tool_call(std::string_view payload);
  bool announced_calls_outstanding() const { return expected_calls_ > 0 && tool_calls_.size() < expected_calls_; }
  bool announced_calls_complete() const { return expected_calls_ > 0 && tool_calls_.size() >= expected_calls_; }
  std::size_t collected_size() const;

  const CursorBlobStore& blobs_;
  std::vector<boost::json::value> tools_;
  boost::json::value request_model_;
  std::string buffer_;
  std::string text_;
  std::string reasoning_;
  boost::json::array tool_calls_;
  std::size_t tool_calls_size_ = 0;  // compact JSON bytes of the collected calls
  std::uint64_t expected_calls_ = 0;
  bool turn_ended_ = false;
  bool finished_ = false;
  boost::json::value usage_;
};

// The client messages of the exchange, as they go on the wire.
std::string cursor_heartbeat_message();

}  // namespace qv::protocol
