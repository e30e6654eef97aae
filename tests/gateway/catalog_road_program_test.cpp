// The running program reads an "auto" connection's stored model catalog on every
// request: the model's declared protocols choose the upstream endpoint, and the
// provider's own price costs the trace when no reference price knows the model.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_identity.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway_harness.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::gateway::test {
namespace {

namespace json = boost::json;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

// The stored catalog's identity is built from this key and the base address, so the catalog
// matches the connection only while settings.json holds the same key.
constexpr const char* kKey = "sk-catalog-secret-0123456789";
constexpr const char* kPricedModel = "house-model-priced";

// Edits the first connection of an existing settings.json in place, so the data folder must be
// prepared first and no program should be running on it. An ASSERT here leaves only this helper,
// and the test body goes on.
void set_connection(const std::filesystem::path& root, std::string_view key) {
  auto settings = core::parse_json(qv::test::read_text(root / "settings.json"));
  ASSERT_TRUE(settings);
  json::object& connection = settings->at("connections").as_array().at(0).as_object();
  connection["adapter"] = "auto";
  // The dual-model entry does not declare this protocol. A request for that model at
  // /v1/chat/completions therefore shows that the setting decided, and any other path shows that
  // the catalog did.
  connection["codexApiFormat"] = "chat-completions";
  connection["bearerToken"] = key;
  // Claude Code's Messages calls take the same connection.
  settings->at("selected").as_object()["claude"] = "c1";
  qv::test::write_text(root / "settings.json", core::write_json(*settings, core::JsonStyle::pretty));
}

// Stores the catalog under connection c1, the one set_connection selects for Claude. The identity
// always uses kKey, whatever key the settings hold at that moment.
void write_model_cache(const std::filesystem::path& root, const std::string& base_url) {
  json::object file{{"version", 3},
                    {"connectionId", catalog::catalog_identity(base_url, kKey)},
                    {"baseUrl", base_url},
                    {"adapter", "auto"}};
  // Each entry serves one check: dual-model the choice of endpoint, limited-model the output
  // limit, and the priced model the cost. The priced name is spliced in as raw text three times,
  // so it must hold no character that JSON would need escaped.
  auto entries = core::parse_json(std::string(R"([
      {"id":"dual-model","protocolsDeclared":true,"protocols":["anthropic-messages","openai-responses"]},
      {"id":"limited-model","protocolsDeclared":true,"protocols":["anthropic-messages"],"maxOutputTokens":2048,
       "capabilitySources":{"maxOutputTokens":"codex"}},
      {"id":")") + kPricedModel + R"(","protocolsDeclared":true,"protocols":["anthropic-messages"],
       "providerPrice":{"match":"exact","tokens":[")" + kPricedModel + R"("],"modelId":")" + kPricedModel +
                                  R"(","source":"provider","currency":"USD","unit":"per_million_tokens",
                        "input":2.0,"output":8.0}}])");
  ASSERT_TRUE(entries);
  file["entries"] = std::move(*entries);
  qv::test::write_text(catalog::model_cache_file_name(root, "c1"), core::write_json(file));
}

// Gives all three endpoints a 200 answer, so a wrongly chosen protocol shows up as a wrong path
// and not as a failed request.
void answer_every_protocol(FakeUpstream& fake) {
  fake.answer("POST", "/v1/responses",
              FakeAnswer::json(200, R"({"id":"r","object":"response","status":"completed","output":[
                  {"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}],
                  "usage":{"input_tokens":1000,"input_tokens_details":{"cached_tokens":0},"output_tokens":500,
                  "output_tokens_details":{"reasoning_tokens":0},"total_tokens":1500}})"));
  // These counts feed the cost check at the end of the test: 1000 input and 500 output tokens.
  // Both cache counts are zero, so the two listed prices are enough to work out the sum.
  fake.answer("POST", "/v1/messages",
              FakeAnswer::json(200, R"({"id":"msg","type":"message","role":"assistant","model":"dual-model",
                  "content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn",
                  "usage":{"input_tokens":1000,"output_tokens":500,"cache_creation_input_tokens":0,
                            "cache_read_input_tokens":0}})"));
  fake.answer("POST", "/v1/chat/completions",
              FakeAnswer::json(200, R"({"id":"c","object":"chat.completion","model":"dual-model","choices":[
                  {"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],
                  "usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})"));
}

// The upstream paths of a Responses and a Messages request for the two-protocol model.
std::vector<std::string> paths_for_both_clients(FakeUpstream& fake, std::uint16_t port) {
  // The fake service serves both program runs and keeps its whole request list. Without this mark
  // the second run would also return the first run's paths.
  const std::size_t before = fake.requests().size();
  const std::vector<std::pair<std::string, std::string>> json_body{{"content-type", "application/json"}};
  // The calls run one after the other, so the Responses path comes first in the result and the
  // Messages path second.
  EXPECT_EQ(send(port, "POST", "/v1/responses", R"({"model":"dual-model","input":"hi"})", json_body).status, 200u);
  EXPECT_EQ(send(port, "POST", "/v1/messages",
                 R"({"model":"dual-model","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})", json_body)
                .status,
            200u);
  std::vector<std::string> paths;
  auto seen = fake.requests();
  // Takes everything that arrived since the mark, so an extra upstream call would lengthen the
  // list and fail the caller's comparison.
  for (std::size_t i = before; i < seen.size(); ++i) paths.push_back(seen[i].target);
  return paths;
}

// The trace line of the priced model, from whichever session file holds it.
json::value priced_trace_line(const std::filesystem::path& root) {
  for (const auto& file : std::filesystem::recursive_directory_iterator(root / "traces")) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      // A plain text search passes over lines without both strings before any parsing is done. The
      // model name alone is not enough, because the line must carry the provider's price too.
      if (line.find("\"providerPrice\"") == std::string::npos || line.find(kPricedModel) == std::string::npos) {
        continue;
      }
      if (auto parsed = core::parse_json(line); parsed && parsed->is_object()) return *parsed;
    }
  }
  // Becomes a JSON null, which the caller's is_object check turns into a readable failure.
  return nullptr;
}

// Runs the program twice on one data folder. The first run uses the key the catalog was made for,
// the second a different key, and the catalog file stays the same throughout.
TEST(CatalogRoad, AutoConnectionFollowsItsStoredCatalog) {
  qv::test::TempDir dir;
  FakeUpstream fake;
  answer_every_protocol(fake);
  const std::string base_url = fake.url("/v1");
  // An empty string means success; otherwise the returned text appears in the failure.
  // set_connection then edits the settings this step left behind.
  ASSERT_EQ(qv::test::prepare_data_folder(QV_PROGRAM_PATH, dir.path(), base_url, kKey), "");
  set_connection(dir.path(), kKey);
  write_model_cache(dir.path(), base_url);

  {
    // The inner scope ends the first program before its traces are read and before the second one
    // starts on the same folder.
    qv::test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc"});
    const std::uint16_t port = qv::test::start_traced_gateway(program);
    ASSERT_NE(port, 0);
    EXPECT_EQ(paths_for_both_clients(fake, port), (std::vector<std::string>{"/v1/responses", "/v1/messages"}));
    EXPECT_EQ(send(port, "POST", "/v1/messages",
                   std::string(R"({"model":")") + kPricedModel +
                       R"(","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})",
                   {{"content-type", "application/json"}})
                  .status,
              200u);
    // A Responses client's request converted for Messages takes the catalog's output limit.
    EXPECT_EQ(send(port, "POST", "/v1/responses", R"({"model":"limited-model","input":"hi"})",
                   {{"content-type", "application/json"}})
                  .status,
              200u);
    // The last request belongs to limited-model, because each send returns only after its reply
    // has come.
    auto sent = core::parse_json(fake.requests().back().body);
    ASSERT_TRUE(sent);
    EXPECT_EQ(fake.requests().back().target, "/v1/messages");
    // The client named no limit, so 2048 can only come from the entry's maxOutputTokens.
    EXPECT_EQ(core::as_unsigned(core::member(*sent, "max_tokens")), 2048u);
    auto ended = program.wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
  }
  const json::value line = priced_trace_line(dir.path());
  ASSERT_TRUE(line.is_object()) << "no trace line carries the provider price";
  EXPECT_EQ(core::json_str(*core::at_path(line, {"providerPrice"}), "source"), "provider");
  const json::value* cost = core::at_path(line, {"costSnapshot", "costUsd"});
  ASSERT_TRUE(cost && cost->is_number()) << core::write_json(line);
  // Prices are per million tokens: 1000 input at 2.0 gives 0.002 and 500 output at 8.0 gives
  // 0.004, so 0.006 USD in all. The tolerance covers floating-point rounding only.
  EXPECT_NEAR(cost->to_number<double>(), 1000 * 2e-6 + 500 * 8e-6, 1e-12);

  // A new key makes the stored catalog foreign: both clients get the connection's setting.
  set_connection(dir.path(), "sk-catalog-other-9876543210");
  // Settings are changed before this start, while the catalog on disk still carries the identity
  // made from kKey.
  qv::test::RunningProgram again(QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc"});
  const std::uint16_t port = qv::test::start_traced_gateway(again);
  ASSERT_NE(port, 0);
  // The same two requests that went to two endpoints in the first run now both reach the one named
  // by codexApiFormat, the Messages client's included.
  EXPECT_EQ(paths_for_both_clients(fake, port),
            (std::vector<std::string>{"/v1/chat/completions", "/v1/chat/completions"}));
  auto ended = again.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

}  // namespace
}  // namespace qv::gateway::test
