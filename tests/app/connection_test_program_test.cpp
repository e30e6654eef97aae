// The connection test and the model lists through the running program in line
// mode: the test against a fake service, other requests answered while a test or
// a fetch waits, a late catalog of a deleted connection refused, the official
// catalogue of Codex's own API key, and a subscription account's catalogue.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "catalog/catalog_identity.hpp"
#include "catalog/messages.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeUpstream;

using test::result_of;

// A data folder made the program's own by a first run, with these connections
// and nothing selected.
std::string prepare(const fs::path& root, json::array connections) {
  // The first run answers a single getState and ends, leaving a complete settings file to edit.
  // Trouble is returned as a text for the caller's ASSERT_EQ against "", because an ASSERT macro
  // cannot be used in a function that returns a value.
  auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                 R"({"requestId":1,"method":"getState","args":[]})" "\n");
  if (first.exit_code != 0) return first.err;
  auto settings = core::parse_json(test::read_text(root / "settings.json"));
  // The object check must come before get_object, which has the kind of the value as its
  // precondition.
  if (!settings || !settings->is_object()) return "settings.json does not read";
  // Replaces just this one member, so the rest of the file stays as the program itself wrote it.
  settings->get_object()["connections"] = std::move(connections);
  test::write_text(root / "settings.json", core::write_json(*settings, core::JsonStyle::pretty));
  return {};
}

// The fixed display name is what later appears as "providerName". The tests tell connections apart
// by id, by key and by the path in the address.
json::object connection(std::string id, std::string base_url, std::string key = "sk-test") {
  return json::object{{"id", std::move(id)},
                      {"displayName", "Fake"},
                      {"baseUrl", std::move(base_url)},
                      {"bearerToken", std::move(key)},
                      {"adapter", "chat-completions"}};
}

// Joins status and reason into one comparable text. The reason is written as JSON, so a text keeps
// its quotes, as in unavailable/"connect", while a success reads valid/null. A refusal has no
// result object and is returned whole, which puts its message into the failure output.
std::string summary(const json::value& answer) {
  const json::value& result = result_of(answer);
  if (!result.is_object()) return core::write_json(answer);
  return core::json_str(result, "status") + "/" + core::write_json(core::member_or_null(result, "failureReason"));
}

// One fake service plays two connections under the paths /a and /b, and a third connection points
// at a port where nothing listens. Together they give a working model, an unknown model and an
// unreachable service in a single run.
TEST(ConnectionTestProgram, ValidateProviderTestsWithTheConnectionsCredentials) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  FakeUpstream fake;
  fake.answer("POST", "/a/v1/chat/completions",
              FakeAnswer::json(200, R"({"choices":[{"message":{"content":"4"},"finish_reason":"stop"}]})"));
  fake.answer("POST", "/b/v1/chat/completions",
              FakeAnswer::json(404, R"({"error":{"code":"InvalidEndpointOrModel.NotFound"}})"));
  // The port is taken from a service that is destroyed at the end of the block. Its number was
  // free to use a moment ago and now has no listener, so connecting to it fails.
  std::uint16_t closed_port = 0;
  {
    FakeUpstream closed;
    closed_port = closed.port();
  }
  ASSERT_EQ(prepare(root, json::array{connection("p1", fake.url("/a/v1"), "sk-p1"), connection("p2", fake.url("/b/v1")),
                                      connection("p3", "http://127.0.0.1:" + std::to_string(closed_port) + "/v1")}),
            "");
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});

  const json::value valid = test::ask(program, "validateProvider", R"([{"providerId":"p1","model":"m"}])");
  // The whole result is compared as text, so an added, missing or renamed field fails here too.
  EXPECT_EQ(core::write_json(result_of(valid)),
            R"({"failureReason":null,"httpStatus":200,"protocol":"chat-completions","providerId":"p1",)"
            R"("providerName":"Fake","status":"valid"})");
  // Exactly one request shows that the test of a connection neither retries nor asks for anything
  // else first.
  ASSERT_EQ(fake.requests().size(), 1u);
  // The key of p1 differs from the default key of the others, so these headers also prove which
  // connection's key was taken. It is sent in both header styles although the adapter is
  // chat-completions.
  EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer sk-p1");
  EXPECT_EQ(fake.requests()[0].header("x-api-key"), "sk-p1");
  EXPECT_EQ(fake.requests()[0].header("anthropic-version"), "2023-06-01");

  // The service did answer here, so the error code in the body decides: the fault lies with the
  // model and not with the connection.
  EXPECT_EQ(summary(test::ask(program, "validateProvider", R"([{"providerId":"p2","model":"m"}])")),
            R"(model-error/"model-not-found")");
  // Nothing was listening, so no HTTP status exists and the reason names the step that failed.
  EXPECT_EQ(summary(test::ask(program, "validateProvider", R"([{"providerId":"p3","model":"m"}])")),
            R"(unavailable/"connect")");

  // 512 characters are accepted further down. With a space added the name has 513 and is refused,
  // so the space is not trimmed away to make it fit.
  const std::string longest(512, 'm');
  struct Refusal {
    std::string args;
    std::string message;
  };
  // The cases cover a name that is too long, a number in place of a text, a blank text and an
  // unknown connection. The last one leaves the model out as well, and the unknown connection is
  // what gets reported.
  const Refusal refusals[] = {
      {R"([{"providerId":"p1","model":")" + longest + R"( "}])", "无效模型名称"},
      {R"([{"providerId":"p1","model":7}])", "无效模型名称"},
      {R"([{"providerId":"p1","model":"  "}])", "无效模型名称"},
      {R"([{"providerId":"nope"}])", "连接不存在"},
  };
  for (const Refusal& refusal : refusals) {
    const json::value answer = test::ask(program, "validateProvider", refusal.args);
    EXPECT_EQ(core::json_str(answer, "error"), refusal.message) << refusal.args;
  }
  // Counted after the refusals, so the one request added below belongs to the long name alone.
  const std::size_t before = fake.requests().size();
  EXPECT_EQ(summary(test::ask(program, "validateProvider", R"([{"providerId":"p1","model":")" + longest + R"("}])")),
            "valid/null");
  ASSERT_EQ(fake.requests().size(), before + 1);
  // Checks that the name reached the service in full, not cut on the way.
  EXPECT_EQ(core::json_str(core::parse_json(fake.requests().back().body).value(), "model"), longest);
  // The end of the input is the program's signal to leave, and it must come before the wait for
  // the exit code.
  program.close_input();
  EXPECT_EQ(program.wait().exit_code, 0);
}

// The two gates make the order of events certain: each step first waits until the service has
// received a request, then acts while its answer is held back. Without those waits the outcome
// would depend on timing.
TEST(ConnectionTestProgram, OtherRequestsAreAnsweredWhileTheServiceIsAskedAndALateCatalogOfADeletedConnectionIsRefused) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  FakeUpstream fake;
  fake.answer("POST", "/a/v1/chat/completions",
              FakeAnswer::json(200, R"({"choices":[{"message":{"content":"4"}}]})").hold_head_until("test"));
  fake.answer("GET", "/b/v1/models", FakeAnswer::json(200, R"({"data":[{"id":"m"}]})").hold_head_until("list"));
  ASSERT_EQ(prepare(root, json::array{connection("p1", fake.url("/a/v1")), connection("p2", fake.url("/b/v1"))}), "");
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});
  // Returns whichever answer comes next without matching it to a request. The order is what is
  // being tested, so the caller compares the requestId. A timeout or unreadable line gives null,
  // which has no id and fails that comparison.
  auto next_answer = [&program] {
    auto line = program.read_output_line(60s);
    if (!line) return json::value();
    return core::parse_json(*line).value_or(json::value());
  };

  program.write_input(R"({"requestId":1,"method":"validateProvider","args":[{"providerId":"p1","model":"m"}]})" "\n");
  // Proves that the connection test is under way before the second request is written.
  ASSERT_TRUE(fake.wait_for_requests(1, 30s));
  program.write_input(R"({"requestId":2,"method":"getState","args":[]})" "\n");
  // Request 2 is answered first although request 1 was written earlier, so a slow service does not
  // block the input loop.
  json::value first = next_answer();
  EXPECT_EQ(core::as_unsigned(core::member(first, "requestId")), 2u) << core::write_json(first);
  fake.open_gate("test");
  json::value second = next_answer();
  EXPECT_EQ(core::as_unsigned(core::member(second, "requestId")), 1u);
  EXPECT_EQ(core::json_str(result_of(second), "status"), "valid") << core::write_json(second);

  program.write_input(R"({"requestId":3,"method":"fetchProviderModels","args":[{"providerId":"p2","refresh":true}]})"
                      "\n");
  // The count runs over the whole life of the fake: the first request was the connection test, the
  // second is this model list.
  ASSERT_TRUE(fake.wait_for_requests(2, 30s));
  // The deletion has to be answered while the list is still held, so that the catalog arrives for
  // a connection that no longer exists.
  program.write_input(R"({"requestId":4,"method":"deleteProvider","args":["p2"]})" "\n");
  json::value deleted = next_answer();
  EXPECT_EQ(core::as_unsigned(core::member(deleted, "requestId")), 4u);
  EXPECT_EQ(core::member(deleted, "error"), nullptr) << core::write_json(deleted);
  // Only now can the fetch complete, and its result has to be thrown away.
  fake.open_gate("list");
  json::value late = next_answer();
  EXPECT_EQ(core::as_unsigned(core::member(late, "requestId")), 3u);
  EXPECT_EQ(core::json_str(late, "error"), catalog::msg::kConnectionDeletedLate) << core::write_json(late);
  // The error alone would not show that nothing was stored. A file written here would be left
  // behind for a connection that is gone.
  EXPECT_FALSE(fs::exists(catalog::model_cache_file_name(root, "p2")));
  program.close_input();
  EXPECT_EQ(program.wait().exit_code, 0);
}

// With no connections saved, the list is built from the Codex files under root: the address and
// model from config.toml and the key from auth.json.
TEST(ConnectionTestProgram, WithoutACodexConnectionTheOfficialCatalogueOfCodexsKeyIsListed) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  FakeUpstream fake;
  fake.answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[{"id":"gpt-listed"}]})"));
  ASSERT_EQ(prepare(root, json::array{}), "");
  fs::create_directories(root / "codex");
  // The address override leads the official catalogue request to the fake. The model "m1" is not
  // in the fake's list, so it can be recognised as coming from this file.
  test::write_text(root / "codex" / "config.toml",
                   "model = \"m1\"\nopenai_base_url = \"" + fake.url("/v1") + "\"\n");
  test::write_text(root / "codex" / "auth.json", R"({"OPENAI_API_KEY":"sk-official"})");

  auto run = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                               R"({"requestId":1,"method":"fetchModels","args":[{"refresh":true}]})" "\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto answers = test::answers_of(run.out);
  // Two sources are merged. The model from the service carries "protocolsDeclared" and the vendor
  // OpenAI, while "m1" is known only from the configuration, lacks that flag and has a different
  // vendor text.
  EXPECT_EQ(core::write_json(result_of(answers[1])),
            R"([{"clients":["codex"],"id":"gpt-listed","protocols":["openai-responses"],"protocolsDeclared":true,)"
            R"("vendor":"OpenAI"},{"clients":["codex"],"id":"m1","protocols":["openai-responses"],"vendor":"已配置"}])")
      << run.out;
  ASSERT_EQ(fake.requests().size(), 1u);
  // This key stands only in auth.json, so its arrival shows where the credentials were read.
  EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer sk-official");
}

// Three places must agree for this to work: the account id in the connection and in the accounts
// file, and the directory name in the accounts file and on disk.
TEST(ConnectionTestProgram, ASubscriptionConnectionsModelsComeFromItsAccountsPlatform) {
  constexpr const char* kAccountId = "claude-subscription-0123456789abcdef0123456789abcdef0123";
  test::TempDir dir;
  // canonical needs an existing path, so it resolves the temporary folder first and the not yet
  // created "run" is added afterwards.
  const fs::path root = fs::canonical(dir.path()) / "run";
  FakeUpstream fake;
  fake.answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[{"id":"claude-a","display_name":"Claude A"}]})"));
  json::object subscription = connection("s1", fake.url("/v1"), "");
  subscription["subscriptionAccountId"] = kAccountId;
  subscription["adapter"] = "anthropic-messages";
  ASSERT_EQ(prepare(root, json::array{subscription}), "");
  fs::create_directories(root / "claude-subscription-homes" / "claude-seeded-home");
  // The token the service must see is written only here, not in the connection, so it proves the
  // way from connection to account to home directory.
  test::write_text(root / "claude-subscription-homes" / "claude-seeded-home" / ".credentials.json",
                   R"({"claudeAiOauth":{"accessToken":"live-token","refreshToken":"r","expiresAt":4102444800000}})");
  test::write_text(root / "claude-subscription-accounts.json",
                   std::string(R"([{"id":")") + kAccountId +
                       R"(","label":"Claude-1","email":"a@example.com","directory":"claude-seeded-home","signed_out":false}])");

  // The test endpoint option sends the program's requests for subscription platforms to the fake
  // service.
  auto run = test::run_program(
      QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint", fake.url("/")}, {},
      R"({"requestId":1,"method":"fetchProviderModels","args":[{"providerId":"s1","refresh":true}]})" "\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto answers = test::answers_of(run.out);
  const json::array* entries = core::as_array(core::member(answers[1], "result"));
  ASSERT_NE(entries, nullptr) << run.out;
  // The size is asserted before the first element is read, since an empty list would have none.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(core::json_str((*entries)[0], "id"), "claude-a");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer live-token");
}

// A Copilot connection's models come from its account's Copilot address; only
// the complete mapping is written to the connection's cache file.
TEST(ConnectionTestProgram, ACopilotConnectionsModelsAreListedAndCached) {
  constexpr const char* kAccountId = "copilot-0123456789abcdef0123456789abcdef0123";
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "run";
  FakeUpstream fake;
  fake.answer("GET", "/v1/models",
              FakeAnswer::json(200, R"({"data":[{"id":"gpt-c","name":"GPT C","supported_endpoints":["/responses"]},)"
                                    R"({"id":"hidden","model_picker_enabled":false}]})"));
  // The connection's id is built from the account's id, whereas the stored account link uses the
  // bare id without the prefix.
  const std::string id = std::string("subscription-") + kAccountId;
  json::object subscription = connection(id, fake.url("/v1"), "");
  subscription["subscriptionAccountId"] = kAccountId;
  subscription["adapter"] = "auto";
  ASSERT_EQ(prepare(root, json::array{subscription}), "");
  // The account holds two different tokens, "gho_seed" and "cop". The header check at the end
  // tells which of them goes to the model list.
  test::write_text(root / "copilot-accounts.json",
                   std::string(R"([{"id":")") + kAccountId +
                       R"(","label":"Copilot-octo","subject":"42","login":"octo","github":"gho_seed","access":"cop",)"
                       R"("expires":4102444800,"api":")" + fake.url("/v1") + R"(","needs_login":false}])");

  auto run = test::run_program(
      QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint", fake.url("/")}, {},
      R"({"requestId":1,"method":"fetchProviderModels","args":[{"providerId":")" + id + R"(","refresh":true}]})" "\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto answers = test::answers_of(run.out);
  const json::array* entries = core::as_array(core::member(answers[1], "result"));
  ASSERT_NE(entries, nullptr) << run.out;
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(core::json_str((*entries)[0], "id"), "gpt-c");
  // Only the last request is examined, so the test does not depend on whether others came before
  // it.
  ASSERT_FALSE(fake.requests().empty());
  EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer cop");

  const fs::path cache = catalog::model_cache_file_name(root, id);
  // The file name does not start with the connection's id, which begins with "subscription-". Code
  // that looks for the cache must go through model_cache_file_name.
  EXPECT_TRUE(cache.filename().string().starts_with("provider-")) << cache;
  auto cached = core::parse_json(test::read_text(cache));
  ASSERT_TRUE(cached) << cache;
  // The cache records the adapter and address beside the entries, so a reader can tell which setup
  // of the connection the list belongs to.
  EXPECT_EQ(core::json_str(*cached, "adapter"), "auto");
  EXPECT_EQ(core::json_str(*cached, "baseUrl"), fake.url("/v1"));
  const json::array* cached_entries = core::as_array(core::member(*cached, "entries"));
  ASSERT_NE(cached_entries, nullptr);
  EXPECT_EQ(cached_entries->size(), 1u);
  // Pretty JSON would contain line breaks, so finding none shows the compact form.
  EXPECT_EQ(test::read_text(cache).find('\n'), std::string::npos) << "compact JSON";
}

}  // namespace
}  // namespace qv::app
