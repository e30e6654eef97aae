#pragma once

// The whole answer of an upstream event stream, in the upstream protocol's own
// whole-answer shape. A stream that is empty, corrupt or unfinished is refused,
// so that a cut-off stream is never taken for a successful answer.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "protocol/sse.hpp"
#include "protocol/protocol.hpp"

namespace qv::protocol {

// text unchanged when fragment repeats it whole, otherwise text + fragment.
std::string merge_fragment(std::string_view text, std::string_view fragment);

// Deep merge: objects member by member, anything else replaces; nothing is deleted.
void merge_json(boost::json::value& target, const boost::json::value& patch);

// Push form of the assembly: feed the body in pieces of any size, then end().
// `protocol` "responses" and "chat-completions" select their rules; any other
// name the Anthropic Messages rules.
class UpstreamStreamAssembler {
 public:
  // `seed_ms` names Chat and Messages answers that carry no id of their own.
  UpstreamStreamAssembler(Protocol protocol, std::string_view model, std::uint64_t seed_ms);
  UpstreamStreamAssembler(Protocol protocol, std::string_view model);

  void feed(std::string_view bytes);
  // The whole body at once, no other feed before or after: its events are read
  // where they lie instead of being copied out first.
  void feed_whole(std::string_view body);
  std::expected<boost::json::value, std::string> end();

 private:
  enum class Rules { responses, chat, messages };
  struct ToolCall {
    std::string id, name, arguments;
  };

  void drain();
  void handle(std::string_view payload);
  void apply_responses(boost::json::value& event);
  void apply_chat(const boost::json::value& chunk);
  void apply_messages(const boost::json::value& event);
  void finish_responses(boost::json::value& response);
  std::expected<boost::json::value, std::string> end_chat();
  std::expected<boost::json::value, std::string> end_messages();
  void refuse(const char* text) { result_ = std::unexpected(std::string(text)); }

  Rules rules_;
  SseParser parser_;
  bool seen_ = false;
  // Set by a refusal or a terminal event; nothing after it is read.
  std::optional<std::expected<boost::json::value, std::string>> result_;
  boost::json::value answer_;

  std::map<std::uint64_t, boost::json::value> items_;
  std::set<std::uint64_t> pending_;

  std::string content_, reasoning_;
  std::optional<boost::json::value> finish_reason_;
  boost::json::value usage_;
  std::map<std::uint64_t, ToolCall> tool_calls_;

  std::map<std::uint64_t, boost::json::value> blocks_;
  std::optional<boost::json::value> stop_reason_;
  bool stopped_ = false;
};

// The answer of a whole captured stream body (at most 32 MiB), or a refusal text.
std::expected<boost::json::value, std::string> assemble_upstream_stream(std::string_view body,
                                                                        Protocol protocol,
                                                                        std::string_view model);

}  // namespace qv::protocol
