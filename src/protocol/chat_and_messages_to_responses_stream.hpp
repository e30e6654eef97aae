#pragma once

// A Chat Completions or Anthropic Messages upstream stream, converted while it
// arrives into the Responses events a Responses client expects. Text, reasoning
// and tool-call fragments go out as soon as they can be announced; when the
// upstream ends, the whole answer is re-assembled, checked and reconciled with
// what was streamed (which must be a prefix of it), the remaining items are
// sent, and the stream ends with "response.completed" or "response.incomplete".
// Once anything was produced, every failure ends the stream with exactly one
// "response.failed" event; the stream never just stops.
//
// The converter is a push state machine without I/O: the caller feeds upstream
// chunks and writes the returned frames to the client, in order. It takes no lock.
// For a 2xx upstream answer the caller answers the client 200, "text/event-stream",
// "cache-control: no-cache", and writes start() before reading anything from the
// upstream. It then waits for the next upstream chunk and the gateway's shutdown
// signal together, neither preferred: a chunk goes to feed(), a failed read to
// fail(upstream_stream_error), the shutdown to fail(gateway_stopped), the end of
// the body to end(); it writes what each call returns. It stops reading the
// upstream once ended() is true, and ends the client body after the last frame.
// When the client goes away, the caller destroys the converter: its sink is then
// destroyed unfinished.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "protocol/responses_events.hpp"
#include "protocol/tool_mapping.hpp"
#include "protocol/protocol.hpp"
#include "protocol/upstream_body.hpp"

namespace qv::protocol {

// What a successful conversion leaves for the exchange's trace record.
struct LiveConversionResult {
  // The final upstream answer in its own protocol, re-assembled or parsed; the
  // capture finishes with it.
  boost::json::value upstream_answer;
  // The converted final response as the client received it: the record's
  // "response"."body".
  boost::json::value response_body;
  // Every frame sent to the client, in order: the record's "clientRawBody".
  std::string client_raw_body;
  // The continuation store's warning, if any: the record's "contextChanges"."cacheWarning".
  std::optional<std::string> cache_warning;
};

// Implemented by the gateway around the request's response capture and the
// continuation store. The converter owns its sink from creation on; it calls
// upstream_chunk() for every accepted upstream chunk before converting it, and
// on success publish_turn() and then finish(), once each, before it hands out
// the stream's terminal frame. A sink that is destroyed without finish() (the
// stream failed, or the caller dropped the converter because the client went
// away) stands for an unfinished exchange: the capture is recorded unfinished
// and nothing is published.
class LiveConversionSink {
 public:
  virtual ~LiveConversionSink() = default;
  // capture_append_chunk.
  virtual void upstream_chunk(std::string_view bytes) = 0;
  // record_response_continuation with the converted final response (the sink
  // knows the continuation location, scope, request body and client model);
  // returns its warning text, if any. Never fails the stream.
  virtual std::optional<std::string> publish_turn(const boost::json::value& response) = 0;
  // Stores the result in the trace record and runs capture_finish.
  virtual void finish(LiveConversionResult result) = 0;
};

// Why the caller stops a stream from outside.
enum class LiveStreamStop {
  gateway_stopped,        // the gateway's shutdown signal fired while the upstream was read
  upstream_stream_error,  // reading the upstream body failed
};

struct LiveResponsesSetup {
  // True when the upstream content type contains "text/event-stream": only then is
  // the body converted event by event; otherwise it is read whole and converted at its end.
  bool event_stream = true;
  // Chat Completions selects the Chat Completions rules, any other protocol the Messages rules.
  Protocol protocol = Protocol::anthropic_messages;
  // The exchange's trace record id; the stream's response id is "resp_" + it.
  std::string trace_record_id;
  // The "model" of the Responses request as sent by the client, which names the response.
  boost::json::value model;
  // ToolMapping::names of the converted request.
  ToolMapping::Names tool_names;
  // May be null when nothing is captured.
  std::unique_ptr<LiveConversionSink> sink;
};

class LiveResponsesConverter {
 public:
  explicit LiveResponsesConverter(LiveResponsesSetup setup);

  // "response.created" and "response.in_progress"; sent before anything is read
  // from the upstream. Every other call sends them first when start() was not called.
  Frames start();
  // One upstream chunk, cut anywhere.
  Frames feed(std::string_view chunk);
  // The upstream body ended: re-assembly, reconciliation and the terminal event.
  Frames end();
  // Stops the stream with one "response.failed" event.
  Frames fail(LiveStreamStop reason);

  // The terminal event ("response.completed", "response.incomplete" or
  // "response.failed") was produced; later calls return nothing.
  bool ended() const { return ended_; }
  // Every frame produced so far.
  const std::string& emitted_text() const { return emitted_; }
  const std::string& response_id() const { return state_.id; }

 private:
  void ensure_started(Frames& out);
  void handle_event(std::string_view payload, Frames& out);
  void handle_chat(const boost::json::value& chunk, Frames& out);
  void handle_messages(const boost::json::value& event, Frames& out);
  void close(Frames& out);
  // Sends what only the final answer holds, for a streamed item or an item of its own.
  bool close_streamed_item(const StreamedItem& streamed, boost::json::object item, Frames& out);
  void send_unstreamed_item(const boost::json::value& item, Frames& out);
  void fail_with(const char* code, std::string_view message, Frames& out);
  void send(Frames& out, std::string_view type, boost::json::object data);

  UpstreamBody body_;
  bool chat_;
  std::string model_;
  boost::json::value start_response_;
  ToolMapping::Names tool_names_;
  std::unique_ptr<LiveConversionSink> sink_;

  ResponsesStreamState state_;
  std::string emitted_;
  bool started_ = false;
  bool ended_ = false;
  boost::json::array completed_;
};

// The live converter for a streamed Responses request served by a Chat
// Completions or Messages upstream.
inline LiveResponsesConverter stream_to_responses_events(LiveResponsesSetup setup) {
  return LiveResponsesConverter(std::move(setup));
}

}  // namespace qv::protocol
