// The running program's record of a Chat client's stream that the gateway had to
// end with an error of its own: the upstream answered in full, but its final text
// does not continue what the client was already shown, so the client saw an error.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway_harness.hpp"
#include "protocol/client_messages.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::gateway::test {
namespace {

namespace json = boost::json;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

constexpr const char* kKey = "sk-chat-stream-secret-0123456789";

// Streams "hi", then completes with "hello there", which does not begin with it.
const std::string kFinal =
    R"({"id":"resp_x","object":"response","status":"completed","model":"gpt-4.1","output":[{"type":"message",)"
    R"("id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"hello there"}]}],)"
    R"("usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5}})";
const std::vector<std::string> kEvents = {
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_x\"}}\n\n",
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n",
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":" + kFinal + "}\n\n",
};

// Every stored record that went to the client, from whichever session file holds it.
std::vector<json::value> forwarded_records(const std::filesystem::path& root) {
  std::vector<json::value> records;
  for (const auto& file : std::filesystem::recursive_directory_iterator(root / "traces")) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      auto parsed = core::parse_json(line);
      if (!parsed || !parsed->is_object()) continue;
      if (core::is_true(core::at_path(*parsed, {"response", "forwardedToClient"}))) records.push_back(*parsed);
    }
  }
  return records;
}

TEST(ChatStreamRecord, AStreamTheGatewayEndedWithItsOwnErrorIsRecordedAsThatError) {
  qv::test::TempDir dir;
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses", FakeAnswer::sse(kEvents));
  ASSERT_EQ(qv::test::prepare_data_folder(QV_PROGRAM_PATH, dir.path(), fake.url("/v1"), kKey), "");

  Reply reply;
  {
    qv::test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc"});
    const std::uint16_t port = qv::test::start_traced_gateway(program);
    ASSERT_NE(port, 0);
    reply = send(port, "POST", "/v1/chat/completions",
                 R"({"model":"gpt-4.1","stream":true,"messages":[{"role":"user","content":"hi"}]})",
                 {{"content-type", "application/json"}});
    auto ended = program.wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
  }
  ASSERT_EQ(reply.status, 200u) << reply.body;
  ASSERT_NE(reply.body.find(protocol::msg::kClientStreamInconsistent), std::string::npos) << reply.body;
  ASSERT_EQ(reply.body.find("hello there"), std::string::npos) << reply.body;

  const std::vector<json::value> records = forwarded_records(dir.path());
  ASSERT_EQ(records.size(), 1u);
  const json::value& record = records[0];
  EXPECT_EQ(core::json_str(record, "error"), protocol::msg::kClientStreamInconsistent) << core::write_json(record);
  const json::value& response = core::member_or_null(record, "response");
  EXPECT_EQ(core::json_str(response, "rawBody"), reply.body);
  // Not the upstream's text as if the client had received it.
  EXPECT_FALSE(response.as_object().contains("body")) << core::write_json(response);
  // That text is still there, as what the upstream answered.
  EXPECT_EQ(core::json_str(core::member_or_null(record, "intermediateResponse"), "protocol"), "responses");
}

}  // namespace
}  // namespace qv::gateway::test
