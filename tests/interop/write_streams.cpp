// Writes streams converted by our live converters, and the answers they must
// amount to, into one folder, for the official client libraries to read back
// (interop.mjs). Usage: qel-interop-streams <output folder>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "protocol/responses_to_chat_and_gemini_stream.hpp"
#include "protocol/event_replay.hpp"
#include "protocol/any_to_messages_stream.hpp"
#include "protocol/chat_and_messages_to_responses_stream.hpp"

namespace {

namespace json = boost::json;
using namespace qv::protocol;

// Text, reasoning and two tool calls, the second call's arguments in pieces.
constexpr std::string_view kChatUpstream =
    R"(data: {"id":"chatcmpl-i","model":"m","choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"Need the file "}}]})"
    "\n\n"
    R"(data: {"choices":[{"index":0,"delta":{"reasoning_content":"and the folder."}}]})"
    "\n\n"
    R"(data: {"choices":[{"index":0,"delta":{"content":"Reading "}}]})"
    "\n\n"
    R"(data: {"choices":[{"index":0,"delta":{"content":"now — 好.","tool_calls":[{"index":0,"id":"call_r","type":"function","function":{"name":"read_file","arguments":"{\"path\":"}},{"index":1,"id":"call_s","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"pwd\"}"}}]}}]})"
    "\n\n"
    R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]}}]})"
    "\n\n"
    R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":30,"completion_tokens":12,"total_tokens":42,"prompt_tokens_details":{"cached_tokens":10}}})"
    "\n\n"
    "data: [DONE]\n\n";

// Thinking with a signature, text and two tool uses.
constexpr std::string_view kMessagesUpstream =
    R"(event: message_start
data: {"type":"message_start","message":{"id":"msg_i","type":"message","role":"assistant","model":"claude-x","content":[],"stop_reason":null,"usage":{"input_tokens":12,"output_tokens":1,"cache_read_input_tokens":4}}}

event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Read first."}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}}

event: content_block_stop
data: {"type":"content_block_stop","index":0}

event: content_block_start
data: {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Reading "}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"— 好"}}

event: content_block_stop
data: {"type":"content_block_stop","index":1}

event: content_block_start
data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"read_file","input":{}}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"path\": \"a.txt\","}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":" \"limit\": 2}"}}

event: content_block_stop
data: {"type":"content_block_stop","index":2}

event: content_block_start
data: {"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_2","name":"shell","input":{}}}

event: content_block_delta
data: {"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\":\"pwd\"}"}}

event: content_block_stop
data: {"type":"content_block_stop","index":3}

event: message_delta
data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":40}}

event: message_stop
data: {"type":"message_stop"}

)";

// Both upstream texts call read_file and shell, so one table serves all four converter setups in
// main. The key repeats the record's own name, and a tool added to an upstream text needs a row
// here as well. The table is built anew on each call, so a setup can be moved away without
// disturbing the next one.
ToolMapping::Names tool_names() {
  ToolMapping::Names names;
  names["read_file"] = json::object{{"type", "function"}, {"name", "read_file"}, {"namespace", ""}};
  names["shell"] = json::object{{"type", "function"}, {"name", "shell"}, {"namespace", ""}};
  return names;
}

// The converter owns its sink through a unique_ptr, so main cannot read the result out of the sink
// afterwards. The sink writes into an optional that main holds instead, and that optional doubles
// as the success flag: still empty after the run means finish was not called.
struct KeepResult : LiveConversionSink {
  explicit KeepResult(std::optional<LiveConversionResult>& out) : out_(out) {}
  void upstream_chunk(std::string_view) override {}
  // Nothing is published in this program: the turn is ignored and the converter gets no string
  // back.
  std::optional<std::string> publish_turn(const json::value&) override { return std::nullopt; }
  // Moves the whole result into main's optional. A second call would replace the first result
  // without notice.
  void finish(LiveConversionResult result) override { out_ = std::move(result); }
  std::optional<LiveConversionResult>& out_;
};

// Feeds the body in small pieces, as the network would.
template <typename Converter>
std::string run(Converter& converter, std::string_view body) {
  // Collects the frames in the order the converter returns them, because the joined text is what
  // gets saved as the stream. The caller checks its optional once this returns, so the whole body
  // and the end of input have been handled by then.
  std::string out;
  auto take = [&out](const Frames& frames) {
    for (const std::string& frame : frames) out += frame;
  };
  // Seven bytes is shorter than a single event, so the converter has to join pieces across calls.
  // A 20-byte body arrives as 7, 7 and 6, since substr stops at the end of the text. The cuts
  // ignore characters too: the three UTF-8 bytes of 好 may land in two pieces.
  for (std::size_t start = 0; start < body.size(); start += 7) take(converter.feed(body.substr(start, 7)));
  // end() has to follow the last piece, and the frames it returns belong to the stream like the
  // others. Without this call, whatever the converter holds back until the input closes would be
  // lost.
  take(converter.end());
  return out;
}

// Turns a finished Responses stream into the stream a client of the named protocol would receive.
// The name lookup is dereferenced without a test, so the caller must pass a name that
// protocol_from_name knows; main passes chat-completions and gemini.
std::string client_stream(std::string_view protocol, std::string_view responses_stream) {
  ClientStreamState state(*qv::protocol::protocol_from_name(protocol));
  std::string out;
  auto take = [&out](const std::vector<ClientStreamItem>& items) {
    for (const ClientStreamItem& item : items) {
      // An item holds either text or an error. The first error abandons the whole stream, so main
      // never writes a partly converted file for this client.
      if (!item) throw std::runtime_error("client stream failed: " + item.error());
      out += *item;
    }
  };
  // The step differs from the 7 bytes used in run, so the cuts fall elsewhere in the events. A
  // 25-byte stream would arrive as 11, 11 and 3.
  for (std::size_t start = 0; start < responses_stream.size(); start += 11) {
    take(state.feed(responses_stream.substr(start, 11)));
  }
  take(state.end());
  return out;
}

void write(const std::filesystem::path& path, std::string_view text) {
  // Binary mode keeps each line feed as a single byte. Text mode on Windows would turn it into
  // two, and the saved stream would no longer match what the converter produced. An existing file
  // of the same name is overwritten.
  std::ofstream out(path, std::ios::binary);
  out << text;
  // A failed open is caught here as well, because it leaves the stream in a failed state that the
  // insertion does not clear.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// Exit code 2 means wrong usage, 1 a failed conversion or write, 0 that all files were written.
// The steps run in order and stop at the first exception, so files written earlier stay in the
// folder after a failure.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qel-interop-streams <output folder>\n", stderr);
    return 2;
  }
  try {
    std::filesystem::path dir = argv[1];
    // Creates missing parent folders too, and an existing folder is no error, so the program can
    // be run again on the same folder.
    std::filesystem::create_directories(dir);

    // Declared before the converter because the sink inside the converter keeps a reference to it.
    // Locals are destroyed in reverse order, so the optional outlives the sink. The other three
    // conversions keep the same order.
    std::optional<LiveConversionResult> responses_result;
    LiveResponsesSetup responses_setup;
    responses_setup.protocol = qv::protocol::Protocol::chat_completions;
    responses_setup.trace_record_id = "interop";
    responses_setup.model = "m";
    responses_setup.tool_names = tool_names();
    responses_setup.sink = std::make_unique<KeepResult>(responses_result);
    // The setup is moved because it owns the sink, and a unique_ptr cannot be copied. It must not
    // be used again after this line.
    LiveResponsesConverter responses(std::move(responses_setup));
    std::string responses_stream;
    // This converter has opening frames to give before it sees any input. They must lead the saved
    // text, so they are collected before run feeds the first piece.
    for (const std::string& frame : responses.start()) responses_stream += frame;
    responses_stream += run(responses, kChatUpstream);
    // The text produced so far goes into the error, since it shows how far the conversion got.
    if (!responses_result) throw std::runtime_error("the Responses stream failed:\n" + responses_stream);
    write(dir / "responses.sse", responses_stream);
    // The .json beside a .sse of the same name holds the answer that the stream must add up to,
    // taken from the sink's result and not rebuilt from the stream.
    write(dir / "responses.json", qv::core::write_json(responses_result->response_body));

    std::optional<LiveConversionResult> messages_result;
    LiveMessagesSetup messages_setup;
    // Upstream and client speak the same protocol here, yet the stream still passes through the
    // converter, with its tool names and sink.
    messages_setup.protocol = qv::protocol::Protocol::anthropic_messages;
    messages_setup.model = "claude-x";
    messages_setup.tool_names = tool_names();
    messages_setup.sink = std::make_unique<KeepResult>(messages_result);
    LiveMessagesConverter messages(std::move(messages_setup));
    std::string messages_stream = run(messages, kMessagesUpstream);
    if (!messages_result) throw std::runtime_error("the Messages stream failed:\n" + messages_stream);
    write(dir / "messages.sse", messages_stream);
    write(dir / "messages.json", qv::core::write_json(messages_result->response_body));

    // The same Messages answer replayed whole, and a Chat upstream streamed live to a Messages client.
    write(dir / "messages-replay.sse", messages_sse_events(messages_result->response_body));
    std::optional<LiveConversionResult> from_chat_result;
    LiveMessagesSetup from_chat_setup;
    // The same Chat text that produced responses.sse, so both outputs describe one upstream answer
    // in two client formats.
    from_chat_setup.protocol = qv::protocol::Protocol::chat_completions;
    from_chat_setup.model = "m";
    from_chat_setup.tool_names = tool_names();
    from_chat_setup.sink = std::make_unique<KeepResult>(from_chat_result);
    LiveMessagesConverter from_chat(std::move(from_chat_setup));
    std::string from_chat_stream = run(from_chat, kChatUpstream);
    if (!from_chat_result) throw std::runtime_error("the Messages stream from Chat failed:\n" + from_chat_stream);
    write(dir / "messages-from-chat.sse", from_chat_stream);
    write(dir / "messages-from-chat.json", qv::core::write_json(from_chat_result->response_body));

    // A subscription account answers in Responses: its stream goes live to a Messages client.
    std::optional<LiveConversionResult> from_responses_result;
    LiveMessagesSetup from_responses_setup;
    from_responses_setup.protocol = qv::protocol::Protocol::responses;
    from_responses_setup.model = "m";
    from_responses_setup.tool_names = tool_names();
    from_responses_setup.sink = std::make_unique<KeepResult>(from_responses_result);
    LiveMessagesConverter from_responses(std::move(from_responses_setup));
    // Feeds the output of the first conversion back in, so this answer has gone from Chat to
    // Responses to Messages. It needs responses_stream complete, and a fault in the first
    // conversion may show up here.
    std::string from_responses_stream = run(from_responses, responses_stream);
    if (!from_responses_result) {
      throw std::runtime_error("the Messages stream from Responses failed:\n" + from_responses_stream);
    }
    write(dir / "messages-from-responses.sse", from_responses_stream);
    write(dir / "messages-from-responses.json", qv::core::write_json(from_responses_result->response_body));

    // Both client streams start from the same Responses text. The Chat one is a round trip, from
    // Chat to Responses and back. client_stream returns text without a collected result, so no
    // .json is written beside these two.
    write(dir / "chat.sse", client_stream("chat-completions", responses_stream));
    write(dir / "gemini.sse", client_stream("gemini", responses_stream));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
