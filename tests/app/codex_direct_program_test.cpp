// Codex's direct configuration with the real program: a fetched catalog points
// Codex's config.toml at the connection selected for it, and the token command
// written for a subscription connection, started the way Codex starts it, gets
// the account's token from a running isolated instance.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "accounts/subscription_stores.hpp"
#include "accounts/vault.hpp"
#include "clients/codex_direct.hpp"
#include "clients/route_records.hpp"
#include "core/command_line.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/toml_document.hpp"
#include "core/toml_helpers.hpp"
#include "core/vorna.hpp"
#include "platform/process.hpp"
#include "signin/native_auth_binding.hpp"
#include "signin/native_auth_token.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Each test brings Codex's config.toml into some state through the program's code and then reads
// the file back, by path with config_value or as raw text. Settings are patched on disk before the
// process or state that uses them is opened. One test sends a single request to a run that ends,
// two keep a DirectLineProgram alive across several calls, and the last writes the configuration
// in its own process and runs the resulting command against a separate instance.
json::value config_value(const fs::path& file, const core::TomlPath& path) {
  auto document = core::TomlDocument::parse(test::read_text(file));
  EXPECT_TRUE(document);
  if (!document) return nullptr;
  // Null also stands for a path that yields no value, so a test can show that an entry is gone by
  // comparing with null.
  return core::toml_to_json(document->get(path)).value_or(nullptr);
}

// Codex keeps its own login by default and reaches other services only through the
// gateway; these runs let it reach the selected service itself.
void let_codex_reach_services_directly(const fs::path& root, json::object extra = {}) {
  json::value settings = core::parse_json(test::read_text(root / "settings.json")).value();
  settings.as_object()["codexEnhancements"] = json::object{{"preserveOfficialLogin", false}};
  // A member given here replaces the top-level one of the same name outright. Passing connections,
  // as the last test does, discards the old list instead of adding to it.
  for (auto& member : extra) settings.as_object()[member.key()] = member.value();
  test::write_text(root / "settings.json", core::write_json(settings, core::JsonStyle::pretty));
}

TEST(CodexDirectProgram, AFetchedCatalogPointsCodexAtTheSelectedConnection) {
  test::TempDir dir;
  test::FakeUpstream fake;
  fake.answer("GET", "/v1/models", test::FakeAnswer::json(200, R"({"data":[{"id":"gpt-direct"}]})"));
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, dir.path(), fake.url("/v1"), "sk-direct"), "");
  let_codex_reach_services_directly(dir.path());

  auto run = test::run_program(
      QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc"}, {},
      R"({"requestId":1,"method":"fetchProviderModels","args":[{"providerId":"c1","refresh":true}]})" "\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto answers = test::answers_of(run.out);
  ASSERT_TRUE(core::as_array(core::member(answers[1], "result"))) << run.out;

  const fs::path config = dir.path() / "codex" / "config.toml";
  EXPECT_EQ(config_value(config, {"model_provider"}), json::value("c1"));
  EXPECT_EQ(config_value(config, {"model_providers", "c1", "base_url"}), json::value(fake.url("/v1")));
  EXPECT_EQ(config_value(config, {"model_providers", "c1", "experimental_bearer_token"}), json::value("sk-direct"));
  // The mask keeps the nine permission bits and drops the file type. 0600 leaves reading and
  // writing to the owner, as the bearer token stands in this file in plain text.
  EXPECT_EQ(test::mode_of(config) & 0777, 0600u);
  const fs::path ledger = dir.path() / clients::kCodexDirectFile;
  ASSERT_TRUE(fs::exists(ledger));
  EXPECT_EQ(test::mode_of(ledger) & 0777, 0600u);
  EXPECT_EQ(core::json_str(core::parse_json(test::read_text(ledger)).value(), "providerId"), "c1");
}

// The user's own lines that every run must keep.
constexpr std::string_view kOwnCodexConfig = "# mine\nmodel = \"gpt-5\"\napproval_policy = \"never\"\n";

// A line-mode program whose data folder has the API-key connection "c1" to a fake
// provider selected for Codex, reached directly, and Codex's own config.toml.
class DirectLineProgram {
 public:
  // Settings and config.toml are written first and the process is started last, so that it finds
  // them in place. If preparation fails, the constructor returns early and program_ stays empty.
  // call() and finish() dereference it unchecked, so a test must assert that prepared() is empty
  // before using them.
  DirectLineProgram(const fs::path& root, const test::FakeUpstream& fake) : root_(root) {
    prepared_ = test::prepare_data_folder(QV_PROGRAM_PATH, root, fake.url("/v1"), "sk-direct-secret");
    if (!prepared_.empty()) return;
    let_codex_reach_services_directly(root);
    fs::create_directories(config().parent_path());
    test::write_text(config(), std::string(kOwnCodexConfig));
    program_.emplace(QV_PROGRAM_PATH, std::vector<std::string>{"--vorna-root", root.string(), "--rpc"});
  }
  const std::string& prepared() const { return prepared_; }
  fs::path config() const { return root_ / "codex" / "config.toml"; }
  // The answer's result, or its error as a text.
  json::value call(std::string_view method, std::string_view args) {
    const json::value answer = test::ask(*program_, method, args);
    // An error comes back as a JSON string in place of the result, so a failed assertion can print
    // either outcome.
    if (core::is_true(core::member(answer, "ok"))) return test::result_of(answer);
    return json::value(test::error_of(answer));
  }
  int finish() { return program_->wait().exit_code; }

 private:
  fs::path root_;
  std::string prepared_;
  std::optional<test::RunningProgram> program_;
};

// Tells a successful switch from a failed one. call() turns an error into a plain JSON string,
// which has no connections member.
bool is_view(const json::value& answer) { return core::member(answer, "connections") != nullptr; }

TEST(CodexDirectProgram, LeavingDirectModeTakesTheConnectionsEntryAndKeyAway) {
  test::TempDir dir;
  test::FakeUpstream fake;
  DirectLineProgram program(dir / "run", fake);
  ASSERT_EQ(program.prepared(), "");

  const json::value direct = program.call("switchClientProvider", R"([{"client":"codex","providerId":"c1"}])");
  ASSERT_TRUE(is_view(direct)) << core::write_json(direct);
  EXPECT_EQ(config_value(program.config(), {"model_providers", "c1", "experimental_bearer_token"}),
            json::value("sk-direct-secret"));

  const json::value left = program.call("switchClientProvider", R"([{"client":"codex","providerId":null}])");
  ASSERT_TRUE(is_view(left)) << core::write_json(left);
  const std::string text = test::read_text(program.config());
  // Searching the raw text finds the key anywhere in the file, even in a comment or another table,
  // where a lookup by path would miss it.
  EXPECT_EQ(text.find("sk-direct-secret"), std::string::npos) << text;
  EXPECT_EQ(config_value(program.config(), {"model_providers", "c1"}), json::value(nullptr)) << text;
  EXPECT_EQ(config_value(program.config(), {"model_provider"}), json::value("openai"));
  EXPECT_EQ(config_value(program.config(), {"model"}), json::value("gpt-5"));
  EXPECT_TRUE(text.starts_with("# mine\n")) << text;
  EXPECT_EQ(config_value(program.config(), {"approval_policy"}), json::value("never"));
  EXPECT_EQ(program.finish(), 0);
}

// One process makes a chain of edits to config.toml: switch, repair, deselect, set the official
// model, switch back. The last switch must be accepted and point at c1 again.
TEST(CodexDirectProgram, ConfigTomlWrittenByTheProgramItselfStaysItsOwnInDirectMode) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  test::FakeUpstream fake;
  DirectLineProgram program(root, fake);
  ASSERT_EQ(program.prepared(), "");
  ASSERT_TRUE(is_view(program.call("switchClientProvider", R"([{"client":"codex","providerId":"c1"}])")));
  ASSERT_TRUE(fs::exists(root / clients::kCodexDirectFile));

  // A file Codex cannot read is emptied after its backup, and the connection is written again.
  const std::string broken = "model = [broken\n";
  // The array is never closed, so this is invalid TOML. It replaces the file while the program is
  // running and after the ledger was made.
  test::write_text(program.config(), broken);
  const json::value repaired = program.call("repairInvalidCodexConfiguration", "[]");
  ASSERT_TRUE(repaired.is_object()) << core::write_json(repaired);
  EXPECT_EQ(core::json_str(repaired, "mode"), "compatible");
  const std::string backup = core::json_str(repaired, "backupPath");
  ASSERT_FALSE(backup.empty()) << core::write_json(repaired);
  EXPECT_EQ(test::read_text(backup), broken);
  // No switch was sent after the repair, so the repair call itself must have written the entry
  // back.
  EXPECT_EQ(config_value(program.config(), {"model_provider"}), json::value("c1"));
  EXPECT_EQ(config_value(program.config(), {"model_providers", "c1", "base_url"}), json::value(fake.url("/v1")));

  // The official login's model written by the program is no outside change either.
  ASSERT_TRUE(is_view(program.call("switchClientProvider", R"([{"client":"codex","providerId":null}])")));
  const json::value updated = program.call("updateCodexConfig", R"([{"officialModel":"gpt-official"}])");
  ASSERT_TRUE(updated.is_object()) << core::write_json(updated);
  EXPECT_EQ(config_value(program.config(), {"model"}), json::value("gpt-official"));
  const json::value back = program.call("switchClientProvider", R"([{"client":"codex","providerId":"c1"}])");
  ASSERT_TRUE(is_view(back)) << core::write_json(back);
  EXPECT_EQ(config_value(program.config(), {"model_provider"}), json::value("c1"));
  EXPECT_EQ(program.finish(), 0);
}

// The id is what the connection's subscriptionAccountId refers to, and access is the text the
// token command has to print, so the test below depends on both.
accounts::Account subscription_account() {
  accounts::Account a;
  a.id = "acct-1";
  a.label = "Work";
  a.subject = "sub-acct-1";
  a.email = "a@example.com";
  a.clientId = "client";
  a.access = "token-of-acct-1";
  a.refresh = "refresh";
  a.expires = 4'000'000'000;
  a.chatgptAccountId = "cg-acct-1";
  return a;
}

TEST(CodexDirectProgram, TheSubscriptionTokenCommandPrintsTheAccountsToken) {
  test::TempDir dir;
  // canonical() needs an existing path, so it resolves the temporary folder, links included, and
  // the not yet created run folder is appended afterwards.
  const fs::path root = fs::canonical(dir.path()) / "run";
  const std::vector<std::string> process_args = {"qel-vask", "--vorna-root", root.string(), "--rpc"};
  auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                 R"({"requestId":1,"method":"getState","args":[]})" "\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  accounts::Vault vault = accounts::new_vault();
  vault.accounts = {subscription_account()};
  test::write_text(root / "subscription-accounts.json", accounts::serialize_vault(vault));

  auto stores = accounts::load_subscription_stores(root, true, core::CommandLine(process_args));
  ASSERT_TRUE(stores) << stores.error();
  core::Provider connection;
  connection.id = "c1";
  connection.subscription_account_id = "acct-1";
  boost::asio::io_context io;
  auto built =
      boost::asio::co_spawn(io, signin::build_native_auth_binding(**stores, connection), boost::asio::use_future);
  // The coroutine runs inside this call. Calling get() first would block for good, since no other
  // thread drives the io_context.
  io.run();
  const signin::Binding binding = built.get().value();
  // The binding comes from the same stores and account the connection names, and c1 must be
  // selected before the state is opened below.
  let_codex_reach_services_directly(
      root, json::object{{"connections", json::array{json::object{{"id", "c1"},
                                                                 {"subscriptionAccountId", "acct-1"},
                                                                 {"nativeAuthBinding", signin::binding_to_json(binding)}}}},
                         {"selected", json::object{{"codex", "c1"}}}});

  {
    // The enclosing block ends before the instance is started, so the state opened here is already
    // destroyed when the program opens the folder.
    auto opened = core::open_vorna(root, core::CommandLine(process_args));
    ASSERT_TRUE(opened) << opened.error();
    auto applied = (*opened)->with([&](core::Vorna& state) {
      auto done = clients::apply_codex_direct_config(state, clients::CodexDirectRun{false, process_args});
      // The lock is given up inside the callback, whether or not the write succeeded, so it is not
      // held into the later steps.
      core::release_vorna_lock(state);
      return done;
    });
    ASSERT_TRUE(applied) << applied.error();
  }
  const fs::path config = root / "codex" / "config.toml";
  const json::value auth = config_value(config, {"model_providers", "c1", "auth"});
  ASSERT_TRUE(auth.is_object()) << test::read_text(config);
  // This test process wrote the file, so the command names this test's executable;
  // the program's own executable stands in for it.
  EXPECT_EQ(core::json_str(auth, "command"), platform::current_executable().value().string());
  std::vector<std::string> args;
  for (const json::value& arg : auth.as_object().at("args").as_array()) args.emplace_back(arg.as_string());
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[2], "--vorna-root");
  EXPECT_EQ(args[4], "--rpc");

  test::RunningProgram instance(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});
  // The instance starts in the background, so its session file is polled for: 400 tries with 25 ms
  // between them, about 10 seconds at most.
  for (int i = 0; i < 400 && !fs::exists(root / signin::kSessionFileName); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(root / signin::kSessionFileName));
  auto token = test::run_program(QV_PROGRAM_PATH, args, {{"QEL_VASK_NATIVE_AUTH_TEST_WAIT_MS", "200"}});
  EXPECT_EQ(token.exit_code, 0) << token.err;
  // The match is exact, the token and one newline, so any other text on standard output fails the
  // test.
  EXPECT_EQ(token.out, "token-of-acct-1\n");
  instance.close_input();
  EXPECT_EQ(instance.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app
