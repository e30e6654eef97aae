#pragma once

// An upstream stream of any protocol (Chat Completions, Responses or Anthropic
// Messages), converted while it arrives into the Anthropic Messages events a
// Messages client expects. Only the assistant's text goes out live, as one text
// block at index 0; tool calls, the stop reason and usage come from the final
// answer, which is re-assembled and checked when the upstream ends. The streamed
// text must be a prefix of the final text. Any failure ends the stream with
// exactly one Messages "error" event; the stream never just stops.
//
// The converter is a push state machine without I/O, driven like
// LiveResponsesConverter: the caller answers the client 200, "text/event-stream",
// "cache-control: no-cache", then waits for the next upstream chunk and the
// gateway's shutdown signal together (neither preferred), passes a chunk to
// feed(), a failed read to fail(upstream_stream_error), the shutdown to
// fail(gateway_stopped) and the end of the body to end(), and writes what each
// call returns, in order. Nothing is sent before the first text or the end.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "protocol/chat_and_messages_to_responses_stream.hpp"
#include "protocol/responses_events.hpp"
#include "protocol/tool_mapping.hpp"
#include "protocol/protocol.hpp"
#include "protocol/upstream_body.hpp"

namespace qv::protocol {

struct LiveMessagesSetup {
  // True when the upstream content type contains "text/event-stream"; otherwise
  // the body is read whole and converted at its end.
  bool event_stream = true;
  // The upstream's protocol: Chat Completions, Responses, or else Anthropic Messages.
  Protocol protocol = Protocol::anthropic_messages;
  // Named in the live "message_start" and used to re-assemble the answer.
  std::string model;
  // ToolMapping::names of the converted request.
  ToolMapping::Names tool_names;
  // May be null when nothing is captured. publish_turn() is never called: a
  // Messages client keeps its own history.
  std::unique_ptr<LiveConversionSink> sink;
  // Unix milliseconds for the live message id; the wall clock when empty.
  std::function<std::uint64_t()> clock;
};

class LiveMessagesConverter {
 public:
  explicit LiveMessagesConverter(LiveMessagesSetup setup);

  // One upstream chunk, cut anywhere.
  Frames feed(std::string_view chunk);
  // The upstream body ended: re-assembly, checks, the remaining blocks,
  // "message_delta" and "message_stop".
  Frames end();
  // Stops the stream with one "error" event.
  Frames fail(LiveStreamStop reason);

  // "message_stop" or the "error" event was produced; later calls return nothing.
  bool ended() const { return ended_; }
  // Every frame produced so far.
  const std::string& emitted_text() const { return emitted_; }

 private:
  void handle_event(std::string_view payload, Frames& out);
  void send_text(std::string_view text, Frames& out);
  void close(Frames& out);
  void fail_with(std::string_view message, Frames& out);
  void send(Frames& out, std::string_view type, boost::json::value data);

  UpstreamBody body_;
  Protocol protocol_;
  std::string model_;
  ToolMapping::Names tool_names_;
  std::unique_ptr<LiveConversionSink> sink_;
  std::function<std::uint64_t()> clock_;

  std::string emitted_;
  std::string streamed_text_;
  bool message_started_ = false;
  bool text_block_started_ = false;
  bool ended_ = false;
};

// The live converter for a streamed Messages request served through conversion.
inline LiveMessagesConverter stream_to_anthropic_events(LiveMessagesSetup setup) {
  return LiveMessagesConverter(std::move(setup));
}

// In order, the "text" strings of the answer's "text" content blocks.
std::vector<std::string> message_text_blocks(const boost::json::value& answer);
// In order, the answer's "tool_use" content blocks.
std::vector<boost::json::value> tool_use_blocks(const boost::json::value& answer);

}  // namespace qv::protocol
