// A Cursor account serving a coding client through the real program: isolated
// line mode with a fake Cursor API as the test endpoint (sign-in store seeded,
// GetServerConfig naming the agent address, AvailableModels) and a scripted
// agent service on Node's own HTTP/2 server, which reads our Connect envelopes
// with @bufbuild/protobuf and tells what it saw.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway/messages.hpp"
#include "protocol/cursor_messages.hpp"
#include "support/dashboard_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

// The same id appears in the accounts file, in the connect request and, behind "subscription-", as
// the route's provider.
constexpr const char* kCursorId = "cursor-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// Distinct enough to be searched for: it must turn up in the request to the agent service and
// nowhere in the traces.
constexpr const char* kToken = "cursor-secret-token";
// The first model has three names in play. Its service name is "default", its display name is
// "Auto", and a client asks for it as "auto". The second keeps its service name towards the
// client.
constexpr const char* kModels =
    R"({"models":[{"name":"default","clientDisplayName":"Auto","supportsAgent":true,)"
    R"("variants":[{"isDefaultNonMaxConfig":true,"legacySlug":"default"}]},)"
    R"({"name":"sonnet-x","clientDisplayName":"Sonnet X","supportsAgent":true}]})";

// Unreadable text becomes null, so the lookups that follow fail as expectations and print the
// body. The value is returned by copy: callers that keep pointers into it must first store it in a
// variable.
json::value parsed(const std::string& text) {
  auto value = core::parse_json(text);
  return value ? *value : json::value(nullptr);
}

using test::result_of;

// The Node fake, with its packages installed first.
class AgentFake {
 public:
  // Uses EXPECT throughout, because the fatal ASSERT macros cannot be used in a constructor. A
  // failed start is therefore recorded, and the ports stay 0.
  AgentFake() {
    auto installed = test::run_program("/bin/bash", {std::string(QV_INTEROP_DIR) + "/install.sh"});
    EXPECT_EQ(installed.exit_code, 0) << installed.err;
    // Goes through env so that node is found on the PATH.
    process_ = std::make_unique<test::RunningProgram>("/usr/bin/env",
                                                      std::vector<std::string>{"node", std::string(QV_INTEROP_DIR) +
                                                                                           "/cursor_agent_fake.mjs"});
    // The ports are known only from this line, so nothing can be sent to the fake before it has
    // been read.
    auto line = process_->read_output_line(60s);
    EXPECT_TRUE(line) << "the agent fake did not start";
    std::string word;
    // The line has the shape word, port, word, port. From "x 5001 y 5002" the agent port becomes
    // 5001 and the control port 5002, and the words are discarded.
    std::istringstream(line.value_or("")) >> word >> agent_port_ >> word >> control_port_;
  }
  // Waits for the process, so it does not outlive the object. The gateway must have been stopped
  // by then, as it talks to this service.
  ~AgentFake() { process_->wait(); }

  std::string address() const { return "http://127.0.0.1:" + std::to_string(agent_port_); }
  // Sets what the service does when the gateway next runs a turn, so it must be called before the
  // chat it is meant for. It goes to the control port, apart from the traffic under test.
  void script(std::string_view steps) {
    auto reply = traces::test::dash_send(control_port_, "POST", "/script", {{"content-type", "application/json"}},
                                         std::string(steps));
    EXPECT_EQ(reply.status, 200u);
  }
  // Returns the runs recorded since the fake started, in order. They are not cleared between
  // scripts, so a test with several chats indexes or counts them cumulatively. An unusable reply
  // gives an empty array.
  json::array runs() {
    auto reply = traces::test::dash_send(control_port_, "GET", "/runs");
    json::value value = parsed(reply.body);
    return value.is_array() ? value.get_array() : json::array{};
  }

 private:
  std::unique_ptr<test::RunningProgram> process_;
  std::uint16_t agent_port_ = 0;
  std::uint16_t control_port_ = 0;
};

// The order of the members matters. root is built from dir, and the constructor needs both fakes
// before the program starts. Destruction runs backwards, so the program object goes first and the
// folder last.
struct CursorGateway {
  test::TempDir dir;
  fs::path root = dir / "run";
  test::FakeUpstream cursor_api;
  AgentFake agent;
  std::unique_ptr<test::RunningProgram> program;
  std::uint16_t port = 0;

  // The agent address that GetServerConfig names: the fake's unless given.
  explicit CursorGateway(std::optional<std::string> named_agent = std::nullopt) {
    // Passing another address makes the server configuration name a service other than the fake,
    // while the fake itself still runs and can show that it was not contacted.
    const std::string agent_address = named_agent.value_or(agent.address());
    // The address and key given here are not the fake's, so a chat sent to this connection instead
    // of the Cursor route could not bring back a scripted answer.
    EXPECT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-unused-0123456789"), "");
    // Seeded before the program starts, so the account is signed in without any login taking
    // place.
    write_text(root / "cursor-accounts.json",
               std::string(R"([{"id":")") + kCursorId + R"(","label":"Cursor-1","email":"c@example.com","token":")" +
                   kToken + R"(","expires":4102444800000,"signed_out":false}])");
    // Gives the client an existing configuration for the gateway to take over, which is what
    // "takeoverConfirmed" in the route request below agrees to.
    const fs::path opencode = root / "client-home/.config/opencode/opencode.json";
    fs::create_directories(opencode.parent_path());
    write_text(opencode, "{\n  \"theme\": \"dark\"\n}\n");
    const fs::path command = root / "installations/.local/bin/opencode";
    fs::create_directories(command.parent_path());
    write_text(command, "#!/bin/sh\n");
    // Without the execute permission this would be an ordinary text file and not a command. The
    // script itself does nothing.
    fs::permissions(command, fs::perms::owner_all);
    cursor_api.answer("POST", "/aiserver.v1.ServerConfigService/GetServerConfig",
                      test::FakeAnswer::json(200, R"({"agentUrlConfig":{"agentUrl":")" + agent_address + R"("}})"));
    cursor_api.answer("POST", "/aiserver.v1.AiService/AvailableModels", test::FakeAnswer::json(200, kModels));

    // Started only now, when the files are in place and the fake API already has its answers.
    program = std::make_unique<test::RunningProgram>(
        QV_PROGRAM_PATH, std::vector<std::string>{"--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint",
                                                  cursor_api.url("/")});
    // A port of 0 means that the gateway did not start. The chats and the model list are sent to
    // this port.
    port = test::start_traced_gateway(*program);
    EXPECT_NE(port, 0);
    // Connecting the account creates the "subscription-" connection that the route names, so it
    // has to come before setClientRoute.
    const json::value connected = test::ask(*program, "connectSubscriptionAccount", std::string("[\"") + kCursorId + "\"]");
    EXPECT_EQ(core::json_str(connected, "error"), "") << core::write_json(connected);
    // The digest identifies the client configuration as it was just read and is handed back with
    // the change. It must be fetched fresh here, not assumed.
    const json::value seen = result_of(test::ask(*program, "getClientRoute", R"(["opencode"])"));
    json::object route{{"client", "opencode"},
                       {"providerId", std::string("subscription-") + kCursorId},
                       {"model", "auto"},
                       {"configDigest", core::member_or_null(seen, "configDigest")},
                       {"takeoverConfirmed", true}};
    const json::value set = test::ask(*program, "setClientRoute", "[" + core::write_json(route) + "]");
    EXPECT_EQ(core::json_str(set, "error"), "") << core::write_json(set);
  }
  // Switches tracing off before the wait, while the fakes are still alive. The stop is unforced,
  // which is enough because each chat has returned by then and no reply is in progress.
  ~CursorGateway() {
    if (program) {
      test::ask(*program, "toggleTracing", "[false]");
      const test::ProgramResult result = program->wait();
      // The program's error output is printed only if something failed, and at most its first
      // 20,000 characters. substr accepts a shorter text.
      if (::testing::Test::HasFailure()) std::cerr << "qel-vask said:\n" << result.err.substr(0, 20000) << "\n";
    }
  }

  // Speaks as the routed client, with a key of its own. That key must be replaced on the way, so a
  // test can tell it from the account's token.
  traces::test::DashReply chat(const std::string& body) {
    return traces::test::dash_send(port, "POST", "/clients/opencode/v1/chat/completions",
                                   {{"content-type", "application/json"}, {"authorization", "Bearer opencode-key"}},
                                   body);
  }

  // Every trace line written so far.
  std::string traces() {
    std::string all;
    // The files are found by name pattern anywhere below root and read again on each call, so
    // lines added since the last call are included.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("session-") && name.ends_with(".jsonl")) all += read_text(entry.path());
    }
    return all;
  }
  // Polls because a trace may be written after the client has its reply. On a timeout it returns
  // what is there, so the caller must check for the text itself and can print what was found.
  std::string wait_for_trace(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string all;
    while (std::chrono::steady_clock::now() < deadline) {
      all = traces();
      if (all.find(needle) != std::string::npos) return all;
      std::this_thread::sleep_for(100ms);
    }
    return all;
  }
};

// Passed in the client's own function format. The name is what the agent service must report back
// under "tools".
constexpr const char* kReadFileTool =
    R"({"type":"function","function":{"name":"read_file","description":"Reads a file",)"
    R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}})";

// Returns a reference into the given answer, which must stay alive while the result is used. A
// temporary is enough only within a single expression. With no choices the static null is
// returned, so the reference is valid there too.
const json::value& first_message(const json::value& answer) {
  const json::array* choices = core::as_array(core::member(answer, "choices"));
  static const json::value none;
  return choices && !choices->empty() ? core::member_or_null(choices->front(), "message") : none;
}

// Keeps the order of arrival, so the comparison in the test covers order as well as names. Names
// that start with a colon are HTTP/2 pseudo-headers such as ":path" and are left out.
std::vector<std::string> header_names(const json::value& run) {
  std::vector<std::string> names;
  if (const json::array* headers = core::as_array(core::member(run, "headers"))) {
    for (const json::value& pair : *headers) {
      const std::string name(pair.as_array()[0].as_string());
      if (!name.starts_with(":")) names.push_back(name);
    }
  }
  return names;
}

// The comparison is exact, so names must be given in lower case, as HTTP/2 sends them. The first
// match wins, and an absent header gives an empty text.
std::string header_value(const json::value& run, std::string_view wanted) {
  if (const json::array* headers = core::as_array(core::member(run, "headers"))) {
    for (const json::value& pair : *headers) {
      if (pair.as_array()[0].as_string() == wanted) return std::string(pair.as_array()[1].as_string());
    }
  }
  return {};
}

// Follows one turn from both ends: first the client's reply, then what the agent service received,
// and last the trace on disk.
TEST(CursorAgentProgram, AChatTurnRunsThroughTheAgentServiceAndIsTraced) {
  CursorGateway gateway;
  // The answer comes in two pieces, which the gateway has to join into a single message. The token
  // counts 12 and 7 must reappear as prompt and completion tokens.
  gateway.agent.script(
      R"([{"fetchBlobs":true},{"text":"Hello from "},{"text":"Cursor"},{"turnEnd":{"input":12,"output":7}}])");
  const auto reply = gateway.chat(R"({"model":"auto","messages":[{"role":"user","content":"hi there"}],"tools":[)" +
                                  std::string(kReadFileTool) + "]}");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const json::value answer = parsed(reply.body);
  EXPECT_EQ(core::json_str(answer, "object"), "chat.completion") << reply.body;
  EXPECT_EQ(core::json_str(first_message(answer), "content"), "Hello from Cursor") << reply.body;
  EXPECT_EQ(core::as_unsigned(core::member(core::member_or_null(answer, "usage"), "prompt_tokens")), 12u) << reply.body;
  EXPECT_EQ(core::as_unsigned(core::member(core::member_or_null(answer, "usage"), "completion_tokens")), 7u);

  const json::array runs = gateway.agent.runs();
  // A single run is expected for a single chat, so a hidden retry would fail here.
  ASSERT_EQ(runs.size(), 1u);
  const json::value& run = runs[0];
  EXPECT_EQ(core::json_str(run, "path"), "/agent.v1.AgentService/Run");
  // The list is exact: an added, dropped or moved header fails the test, even if the service would
  // accept it.
  EXPECT_EQ(header_names(run),
            (std::vector<std::string>{"authorization", "content-type", "x-cursor-agent-allowed-tools", "x-request-id",
                                      "connect-protocol-version", "x-cursor-client-version", "x-cursor-client-type",
                                      "x-ghost-mode"}));
  // The account's token has taken the place of the "opencode-key" that the client sent.
  EXPECT_EQ(header_value(run, "authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(header_value(run, "content-type"), "application/connect+proto");
  // The client asked for "auto"; the service has to be given its own name for that model.
  EXPECT_EQ(core::json_str(run, "model"), "default");
  EXPECT_EQ(core::write_json(core::member_or_null(run, "tools")), R"(["read_file"])");
  // Every digest of the conversation was fetched as a blob and found.
  const json::array* digests = core::as_array(core::member(run, "digests"));
  // Without this check an empty list would pass the loop below with nothing examined.
  ASSERT_TRUE(digests && !digests->empty());
  bool prompt_seen = false;
  for (const json::value& digest : *digests) {
    const json::value& blob = core::member_or_null(core::member_or_null(run, "blobs"), digest.as_string());
    ASSERT_TRUE(blob.is_string()) << core::write_json(run);
    // The prompt may sit in any one of the blobs, so the result is gathered over the loop and
    // judged after it.
    prompt_seen = prompt_seen || std::string(blob.as_string()).find("hi there") != std::string::npos;
  }
  EXPECT_TRUE(prompt_seen);
  // The turn is short, so at least one heartbeat must be sent early and not only after a long
  // pause.
  EXPECT_GE(core::as_unsigned(core::member(run, "heartbeats")).value_or(0), 1u);

  // Waits for the transport name as the sign that the turn's record has been written. The checks
  // below, including the one for the token, need that text to mean anything.
  const std::string trace = gateway.wait_for_trace("cursor-connect-protobuf");
  EXPECT_NE(trace.find("\"transport\":\"cursor-connect-protobuf\""), std::string::npos) << trace;
  // Ties the trace to the run the service saw, by the conversation id.
  EXPECT_NE(trace.find(core::json_str(run, "conversationId")), std::string::npos);
  EXPECT_EQ(trace.find(kToken), std::string::npos);
}

// The steps build on one gateway and one account, so their order is fixed. The quota error puts
// the account out of use and must therefore come after the model list.
TEST(CursorAgentProgram, ToolCallsTheirResultsAQuotaErrorAndTheModelList) {
  CursorGateway gateway;
  // The script has neither a turn end nor a close. The announced count of 2 is what lets the
  // gateway finish its reply after the second call.
  gateway.agent.script(
      R"([{"fetchBlobs":true},{"announce":2},{"toolCall":{"name":"read_file","id":"call\nfc_1","args":{"path":"a.txt"}}},)"
      R"({"toolCall":{"name":"read_file","id":"call\nfc_2","args":{"path":"b.txt"}}}])");
  // Starts with a comma and ends with the closing brace, so it completes a request body that was
  // left open after its messages.
  const std::string tools = std::string(R"(,"tools":[)") + kReadFileTool + "]}";
  const auto calls = gateway.chat(R"({"model":"auto","messages":[{"role":"user","content":"read both"}])" + tools);
  ASSERT_EQ(calls.status, 200u) << calls.body;
  const json::value called = parsed(calls.body);
  const json::array* choices = core::as_array(core::member(called, "choices"));
  ASSERT_TRUE(choices && !choices->empty()) << calls.body;
  EXPECT_EQ(core::json_str(choices->front(), "finish_reason"), "tool_calls") << calls.body;
  const json::array* tool_calls = core::as_array(core::member(first_message(called), "tool_calls"));
  ASSERT_TRUE(tool_calls && tool_calls->size() == 2u) << calls.body;
  // The service's id "call\nfc_1" contains a line break. The client gets two underscores in its
  // place, giving "call__fc_1".
  EXPECT_EQ(core::json_str((*tool_calls)[0], "id"), "call__fc_1");
  EXPECT_EQ(core::json_str((*tool_calls)[1], "id"), "call__fc_2");
  // The arguments are JSON inside a text. Parsing them before the comparison makes spacing
  // irrelevant.
  EXPECT_EQ(parsed(core::json_str(core::member_or_null((*tool_calls)[0], "function"), "arguments")),
            (json::object{{"path", "a.txt"}}));

  // The client's results reach the service as a tool document of the next run.
  gateway.agent.script(R"([{"fetchBlobs":true},{"text":"both read"},{"turnEnd":{"input":3,"output":2}}])");
  // The client answers with the ids it was given, underscores included, since it has not seen the
  // service's own form.
  const std::string follow_up =
      R"({"model":"auto","messages":[{"role":"user","content":"read both"},)"
      R"({"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"call__fc_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}},)"
      R"({"id":"call__fc_2","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"b.txt\"}"}}]},)"
      R"({"role":"tool","tool_call_id":"call__fc_1","content":"contents of a"},)"
      R"({"role":"tool","tool_call_id":"call__fc_2","content":"contents of b"}])" + tools;
  const auto done = gateway.chat(follow_up);
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_EQ(core::json_str(first_message(parsed(done.body)), "content"), "both read");
  const json::array runs = gateway.agent.runs();
  // The first run is still in the list, so the follow-up is the entry at index 1.
  ASSERT_EQ(runs.size(), 2u);
  std::string documents;
  // The blobs are keyed by digest, which says nothing about their role. They are joined so that
  // the results can be found in whichever one holds them.
  for (const auto& [digest, text] : core::member_or_null(runs[1], "blobs").as_object()) {
    if (text.is_string()) documents += std::string(text.as_string()) + "\n";
  }
  EXPECT_NE(documents.find("contents of a"), std::string::npos) << documents;
  EXPECT_NE(documents.find("contents of b"), std::string::npos) << documents;
  EXPECT_NE(documents.find(R"("role":"tool")"), std::string::npos) << documents;

  const auto models = traces::test::dash_send(gateway.port, "GET", "/clients/opencode/v1/models",
                                              {{"authorization", "Bearer opencode-key"}});
  ASSERT_EQ(models.status, 200u) << models.body;
  std::vector<std::string> ids;
  const json::value listed = parsed(models.body);
  if (const json::array* data = core::as_array(core::member(listed, "data"))) {
    for (const json::value& model : *data) ids.push_back(core::json_str(model, "id"));
  }
  // The list offers "auto" and not "default", which is the name the chats above use, so what a
  // client picks here can be sent back as it is.
  EXPECT_EQ(ids, (std::vector<std::string>{"auto", "sonnet-x"})) << models.body;

  // Last: a quota error cools the only account down.
  gateway.agent.script(R"([{"text":"partial"},{"endError":{"code":"resource_exhausted","message":"quota used up"}}])");
  const auto exhausted = gateway.chat(R"({"model":"auto","messages":[{"role":"user","content":"more"}]})");
  // The service had already sent some text before the error. The chat did not ask for a stream, so
  // the gateway can still answer with status 429 instead of a cut-off success.
  EXPECT_EQ(exhausted.status, 429u) << exhausted.body;
  EXPECT_NE(exhausted.body.find("Cursor：quota used up"), std::string::npos) << exhausted.body;
}

// The service ends its answer while the gateway's side of the stream is still
// open (heartbeats keep it so until the answer is complete): the end is seen at
// once, whatever the upload does, and an error body arrives whole around the
// 16 KB marks of the HTTP/2 frame size.
TEST(CursorAgentProgram, TheAnswerEndsWhenTheServiceEndsItWhileTheUploadIsOpen) {
  CursorGateway gateway;
  // A template, with the size filled in for each case.
  constexpr const char* kFailure =
      R"({"fail":{"status":400,"size":%SIZE%,"error":{"code":"invalid_argument","message":"prompt too long"}}})";
  // Works on a copy of the template and replaces the six characters of "%SIZE%", so 16384 yields
  // "size":16384 as a JSON number. The result is a script with a single step.
  auto failing = [&](int size) {
    std::string step = kFailure;
    step.replace(step.find("%SIZE%"), 6, std::to_string(size));
    return "[" + step + "]";
  };
  struct Case {
    std::string name;
    std::string script;
    unsigned status;
    std::string expected;  // found in the answer body
  };
  // A missing turn end counts differently by content: half a text is reported as interrupted with
  // 502, while a complete tool call stands as a 200. The sizes lie 14 bytes below 16,384, exactly
  // on it, just above it, and at 100,000, which spans more than six full frames.
  const std::vector<Case> cases = {
      {"text without a turn end", R"([{"fetchBlobs":true},{"text":"half an ans"},{"close":true}])", 502,
       protocol::msg::kCursorAnswerInterrupted},
      {"tool calls without an announced count",
       R"([{"fetchBlobs":true},{"toolCall":{"name":"read_file","id":"call_1","args":{"path":"a.txt"}}},{"close":true}])",
       200, R"("id":"call_1","type":"function")"},
      {"error body of 16,370 bytes", failing(16370), 400, "Cursor：prompt too long"},
      {"error body of 16,384 bytes", failing(16384), 400, "Cursor：prompt too long"},
      {"error body of 17,000 bytes", failing(17000), 400, "Cursor：prompt too long"},
      {"error body of 100,000 bytes", failing(100000), 400, "Cursor：prompt too long"},
  };
  const std::string body = R"({"model":"auto","messages":[{"role":"user","content":"go on"}],"tools":[)" +
                           std::string(kReadFileTool) + "]}";
  // The cases share one gateway and one account, so each failure must leave the account usable for
  // the next. A rejected prompt may not cool it down as the quota error does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.agent.script(c.script);
    const auto reply = gateway.chat(body);
    // EXPECT lets the remaining cases run after a failure, and SCOPED_TRACE names the one that
    // failed.
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.body.find(c.expected), std::string::npos) << reply.body;
    // Not the total time limit's failure, which a missed end would end in.
    EXPECT_EQ(reply.body.find(protocol::msg::kCursorStreamBroken), std::string::npos) << reply.body;
  }
  // One run per case shows that none of the failures was retried.
  EXPECT_EQ(gateway.agent.runs().size(), cases.size());
}

// The server configuration names an https address on another port than the test endpoint. The
// gateway must refuse it before the account's token is sent there.
TEST(CursorAgentProgram, AnAgentAddressOutsideTheTestServiceIsRefused) {
  CursorGateway gateway("https://127.0.0.1:9");
  const auto reply = gateway.chat(R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(reply.status, 502u) << reply.body;
  EXPECT_NE(reply.body.find(gateway::msg::kCursorAgentAddressUntrusted), std::string::npos) << reply.body;
  // An empty list shows that the gateway did not fall back to the agent fake, which was running
  // all along.
  EXPECT_TRUE(gateway.agent.runs().empty());
}

}  // namespace
}  // namespace qv::app
