// The configuration import as the running program performs it in isolated line
// mode, over a home of other tools' files laid out in the data folder: the
// preview of every source, its refusals, the import of a connection and a reused
// login, and the checks that keep settings.json as it was when an import may not
// go ahead.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/guarded_temp.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "migration/messages.hpp"
#include "operations/messages.hpp"
#include "support/id_token_signer.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::RunningProgram;
using test::error_of;
using test::result_of;

// Other tools' configuration files are laid out in a fresh folder, and a running program is asked
// to preview and import them. The fixture's constructor creates the folder with a first program
// run, adds a saved connection to settings.json and writes the foreign files through put. A
// preview hands out a fingerprint for an item and a targetDigest for the settings; import_args
// sends them back to choose items and to tie the import to the settings that were previewed. The
// tests then compare answers, settings.json on disk and the backups.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  test::write_text(path, text);
}

// Builds three parts joined by dots, like a JSON Web Token. The middle one carries data, the
// claims as base64url JSON; header and signature are single letters.
std::string token_with(const json::object& claims) { return "h." + test::b64url(core::write_json(claims)) + ".s"; }

// What the page sees of one item, fingerprint aside.
struct Seen {
  // The expected lists fill these by position, so changing the order here would silently shift
  // values between fields of the same type.
  std::string name, base_url, adapter, status, reason, account_kind;
  friend bool operator==(const Seen&, const Seen&) = default;
  // GoogleTest prints a mismatch with this operator, which makes a failed comparison of whole
  // lists readable.
  friend std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << s.name << "|" << s.base_url << "|" << s.adapter << "|" << s.status << "|" << s.reason << "|"
               << s.account_kind;
  }
};

struct SeenSource {
  std::string source;
  std::vector<Seen> items;
  friend bool operator==(const SeenSource&, const SeenSource&) = default;
  friend std::ostream& operator<<(std::ostream& out, const SeenSource& s) {
    out << s.source << "[";
    for (const Seen& item : s.items) out << item << ";";
    return out << "]";
  }
};

// GoogleTest builds a new fixture for each test, so a test may change the settings or import items
// without affecting the next one.
class ConfigurationImportProgram : public ::testing::Test {
 protected:
  ConfigurationImportProgram() : root(dir / "run") {
    // This run ends by itself and leaves the settings.json that is edited next. A constructor
    // cannot use ASSERT, hence the EXPECT checks.
    EXPECT_EQ(test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}).exit_code, 0);
    // A saved connection that the Claude settings name again.
    auto settings = core::parse_json(test::read_text(root / "settings.json"));
    EXPECT_TRUE(settings);
    // The address ends in a slash here but not in the Claude file below, and the key is the same.
    // The preview must still see one connection and report it as existing.
    settings->get_object()["connections"] = json::array{json::object{{"id", "saved"},
                                                                      {"displayName", "Saved"},
                                                                      {"baseUrl", "https://claude.example/"},
                                                                      {"bearerToken", "sk-claude"},
                                                                      {"adapter", "anthropic-messages"}}};
    test::write_text(root / "settings.json", core::write_json(*settings, core::JsonStyle::pretty));

    // The name and email shown for the login come from the id token's claims. The access token's
    // exp of 4,000,000,000 seconds falls in the year 2096, so it has not run out. The refresh
    // token's text is searched for after the import.
    put(root / "codex" / "auth.json",
                     core::write_json(json::object{
                         {"auth_mode", "chatgpt"},
                         {"tokens", json::object{{"id_token", token_with({{"sub", "s1"},
                                                                          {"email", "o@example.com"},
                                                                          {"name", "Olga"}})},
                                                 {"access_token", token_with({{"exp", 4'000'000'000}})},
                                                 {"refresh_token", "refresh-secret"},
                                                 {"account_id", "acct-1"}}}}));
    put(root / "claude" / "settings.json",
                     R"({"env": {"ANTHROPIC_BASE_URL": "https://claude.example", "ANTHROPIC_AUTH_TOKEN": "sk-claude"}})");
    // This store lists m-a and m-b for the endpoint and the next one m-c and m-b, so the joined
    // list without repeats is m-a, m-b, m-c.
    put(root / "client-home" / ".config" / "opencode" / "opencode.json",
                     R"({"provider": {"shared": {"npm": "@ai-sdk/openai-compatible",
                         "models": {"m-a": {}, "m-b": {}},
                         "options": {"baseURL": "https://shared.example/v1", "apiKey": "sk-shared"}}}})");
    // The same endpoint again, written with a trailing "/", and an entry whose key
    // only names an environment variable.
    put(root / "client-home" / ".pi" / "agent" / "models.json",
                     R"({"providers": {
                         "again": {"baseUrl": "https://shared.example/v1/", "apiKey": "sk-shared",
                                   "api": "openai-completions", "models": [{"id": "m-c"}, {"id": "m-b"}]},
                         "env-key": {"baseUrl": "https://e.example", "apiKey": "PI_API_KEY",
                                     "api": "openai-completions"}}})");
  }

  RunningProgram start() { return RunningProgram(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}); }

  // The default argument is one empty object, which names no sources and so asks for the program's
  // own list of them.
  static json::value preview(RunningProgram& program, const std::string& args = "[{}]") {
    return test::ask(program, "previewConfigurationImport", args);
  }

  // The found stores and what they hold, in scan order.
  static std::vector<SeenSource> found_sources(const json::value& preview) {
    std::vector<SeenSource> out;
    for (const json::value& source : core::member_or_null(preview, "sources").as_array()) {
      // Stores that are not there are listed too, with found set to false. Skipping them keeps the
      // expected lists down to the files the fixture wrote.
      if (!core::member_or_null(source, "found").as_bool()) continue;
      SeenSource seen{core::json_str(source, "source"), {}};
      for (const json::value& item : core::member_or_null(source, "items").as_array()) {
        seen.items.push_back(Seen{core::json_str(item, "name"), core::json_str(item, "baseUrl"),
                                  core::json_str(item, "adapter"), core::json_str(item, "status"),
                                  core::json_str(item, "reason"), core::json_str(item, "accountKind")});
      }
      out.push_back(std::move(seen));
    }
    return out;
  }

  // The fingerprint of the first item with this name.
  static std::string fingerprint_of(const json::value& preview, std::string_view name) {
    // Takes the preview's result, not the whole answer. If no item has the name, the empty string
    // returned goes on into the import arguments.
    for (const json::value& source : core::member_or_null(preview, "sources").as_array()) {
      for (const json::value& item : core::member_or_null(source, "items").as_array()) {
        if (core::json_str(item, "name") == name) return core::json_str(item, "fingerprint");
      }
    }
    return {};
  }

  static std::string import_args(const json::value& preview, const std::vector<std::string>& fingerprints,
                                 std::string digest = {}) {
    json::array chosen;
    for (const std::string& fingerprint : fingerprints) chosen.emplace_back(fingerprint);
    // The preview's own digest is used unless a test passes another one to provoke a refusal. An
    // empty digest therefore cannot be sent through this helper.
    if (digest.empty()) digest = core::json_str(preview, "targetDigest");
    return core::write_json(json::array{json::object{{"targetDigest", digest}, {"fingerprints", chosen}}});
  }

  json::value settings() { return core::parse_json(test::read_text(root / "settings.json")).value_or(nullptr); }

  // Must stay declared before root, which is built from it; members are initialised in declaration
  // order.
  test::TempDir dir;
  fs::path root;
};

TEST_F(ConfigurationImportProgram, PreviewListsEveryStoreWithItsStatuses) {
  RunningProgram program = start();
  const json::value answer = preview(program);
  const json::value& result = result_of(answer);
  ASSERT_TRUE(result.is_object()) << error_of(answer);

  // Claude's entry matches the saved connection, so it is existing. The second store's entry loses
  // its trailing slash and then equals the first store's shared one, so it is a duplicate, not
  // new. The entry whose key names a variable is unsupported, and its address and adapter stay
  // empty.
  const std::vector<SeenSource> expected = {
      {"codex-auth", {{"Olga", "o@example.com", "", "new", migration::msg::kReusedLogin, "official"}}},
      {"claude", {{"Claude", "https://claude.example", "anthropic-messages", "existing", migration::msg::kAlreadyInVask, ""}}},
      {"opencode", {{"shared", "https://shared.example/v1", "chat-completions", "new", "", ""}}},
      {"pi",
       {{"again", "https://shared.example/v1", "chat-completions", "duplicate", "", ""},
        {"env-key", "", "", "unsupported", migration::msg::kKeyFromEnvOrCommand, ""}}},
  };
  EXPECT_EQ(found_sources(result), expected);

  // The fixed entries lead the default list, the Codex login in front of them.
  std::vector<std::string> order;
  for (const json::value& source : result.at("sources").as_array()) order.push_back(core::json_str(source, "source"));
  // The range below takes eight elements from the start, so a shorter list has to stop the test
  // here. Sources after the eighth are not checked.
  ASSERT_GE(order.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 8),
            (std::vector<std::string>{"codex-auth", "mje-wnnz", "tolvan", "cc-switch", "tolvan-accounts", "claude",
                                      "codex", "opencode"}));
  const std::string digest = core::json_str(result, "targetDigest");
  EXPECT_EQ(digest.size(), 64u);

  // Unchanged files give the same fingerprints again.
  const json::value again = result_of(preview(program));
  // The whole result is compared, so the digest, the order and the statuses must repeat as well as
  // the fingerprints.
  EXPECT_EQ(again, result);

  // A picked file of unknown kind is read by its shape.
  const fs::path picked = root / "picked" / "claude-like.json";
  // The picked file is placed under the data folder because an isolated run refuses a source
  // outside it, as the next test shows.
  put(picked, R"({"env": {"ANTHROPIC_BASE_URL": "https://p.example", "ANTHROPIC_AUTH_TOKEN": "sk-p"}})");
  const std::string picked_args =
      core::write_json(json::array{json::object{{"sources", json::array{json::object{{"source", "auto"}, {"path", picked.string()}}}}}});
  const json::value picked_preview = result_of(preview(program, picked_args));
  // The auto source comes back as claude, recognised by the file's content. Naming sources
  // replaces the default list, so the fixture's other stores do not appear.
  EXPECT_EQ(found_sources(picked_preview),
            (std::vector<SeenSource>{{"claude", {{"Claude", "https://p.example", "anthropic-messages", "new", "", ""}}}}));
  program.close_input();
}

TEST_F(ConfigurationImportProgram, PreviewRefusesBadSourcesAndChangedSettings) {
  RunningProgram program = start();
  json::array many;
  // Each entry is well formed, with a known source and an absolute path inside the folder, so it
  // is the number of 65 that gets refused.
  for (int i = 0; i < 65; ++i) many.push_back(json::object{{"source", "claude"}, {"path", (root / "x.json").string()}});
  // The file sits beside the run folder and does exist, so the refusal concerns its place and not
  // a missing file.
  const fs::path outside = dir / "outside.json";
  test::write_text(outside, "{}");
  // The cases cover too many entries, a relative path, an unknown source and a value that is no
  // list. The last one writes its entry as a pair of source and path; it gets as far as the check
  // of the location, so that form is understood.
  struct Case {
    json::value sources;
    const char* expected;
  } cases[] = {
      {many, migration::msg::kInvalidImportSources},
      {json::array{json::object{{"source", "claude"}, {"path", "relative/settings.json"}}},
       migration::msg::kInvalidImportSources},
      {json::array{json::object{{"source", "nobody"}, {"path", (root / "x.json").string()}}},
       migration::msg::kInvalidImportSources},
      {"not a list", migration::msg::kInvalidImportSources},
      {json::array{json::array{"claude", outside.string()}}, migration::msg::kIsolatedSourceOutside},
  };
  for (const Case& c : cases) {
    const std::string args = core::write_json(json::array{json::object{{"sources", c.sources}}});
    EXPECT_EQ(error_of(preview(program, args)), c.expected) << args;
  }

  // Written again with other formatting: the same settings, a new digest.
  const std::string digest = core::json_str(result_of(preview(program)), "targetDigest");
  const json::value document = settings();
  // The fixture wrote the file indented and this writes it compactly. The values stay equal while
  // the bytes differ, so the digest must depend on the bytes.
  test::write_text(root / "settings.json", core::write_json(document));
  const json::value reformatted = result_of(preview(program));
  ASSERT_TRUE(reformatted.is_object());
  EXPECT_NE(core::json_str(reformatted, "targetDigest"), digest);

  json::value changed = document;
  // Now a value differs from what the running program has loaded, and the preview is refused
  // instead of showing results for other settings.
  changed.as_object()["theme"] = "night";
  test::write_text(root / "settings.json", core::write_json(changed));
  EXPECT_EQ(error_of(preview(program)), core::msg::kSettingsDocumentChanged);
  program.close_input();
}

TEST_F(ConfigurationImportProgram, ImportWritesConnectionAndLoginOnce) {
  RunningProgram program = start();
  const json::value first = result_of(preview(program));
  ASSERT_TRUE(first.is_object());
  // The duplicate entry of the second store is not chosen, but its model m-c still has to arrive
  // with the shared connection.
  const std::string args = import_args(first, {fingerprint_of(first, "shared"), fingerprint_of(first, "Olga")});
  const json::value answer = test::ask(program, "importConfigurations", args);
  const json::value& imported = result_of(answer);
  ASSERT_TRUE(imported.is_object()) << error_of(answer);
  EXPECT_EQ(imported.at("added"), (json::array{"shared"}));
  EXPECT_EQ(imported.at("addedAccounts"), (json::array{"Olga"}));
  EXPECT_EQ(imported.at("addedClients"), json::array{});
  ASSERT_TRUE(imported.at("backupPath").is_string());
  EXPECT_TRUE(fs::exists(std::string(imported.at("backupPath").as_string())));

  const json::value written = settings();
  std::string import_id;
  std::string account_id;
  for (const json::value& records : core::member_or_null(written, "importedSubscriptionAccounts").as_array()) {
    account_id = core::json_str(records, "id");
    EXPECT_EQ(core::json_str(records, "label"), "Olga");
  }
  ASSERT_FALSE(account_id.empty());
  bool subscription_connection = false;
  for (const json::value& connection : written.at("connections").as_array()) {
    const std::string id = core::json_str(connection, "id");
    if (id.starts_with("import-")) {
      import_id = id;
      EXPECT_EQ(core::json_str(connection, "bearerToken"), "sk-shared");
    }
    // The reused login gets a connection of its own, whose id is built from the account's id, next
    // to the import- one that carries the key.
    if (id == "subscription-" + account_id) subscription_connection = true;
  }
  // The prefix has 7 characters and 16 more follow, 23 in all.
  EXPECT_EQ(import_id.size(), std::string("import-").size() + 16);
  EXPECT_TRUE(subscription_connection);
  // The models of both stores that name the endpoint.
  EXPECT_EQ(core::member_or_null(core::member_or_null(written, "importedProviderModels"), import_id),
            (json::array{"m-a", "m-b", "m-c"}));
  // The refresh token must not appear anywhere in settings.json, whatever member might have held
  // it.
  EXPECT_EQ(test::read_text(root / "settings.json").find("refresh-secret"), std::string::npos);

  // What was imported is now there, and importing it again writes nothing.
  const json::value second = result_of(preview(program));
  ASSERT_TRUE(second.is_object());
  const std::vector<SeenSource> seen = found_sources(second);
  ASSERT_GE(seen.size(), 3u);
  // Found stores keep their scan order: index 0 is the Codex login, 1 is Claude and 2 holds the
  // shared connection.
  EXPECT_EQ(seen[0].items.at(0).status, "existing");
  EXPECT_EQ(seen[0].items.at(0).reason, migration::msg::kLoginAlreadyReused);
  EXPECT_EQ(seen[2].items.at(0).status, "existing");
  const std::string before = test::read_text(root / "settings.json");
  const json::value again = result_of(test::ask(
      program, "importConfigurations", import_args(second, {fingerprint_of(second, "shared"), fingerprint_of(second, "Olga")})));
  ASSERT_TRUE(again.is_object());
  // No backup is made when there is nothing to write, and the file keeps its bytes. Repeating an
  // import therefore changes nothing.
  EXPECT_TRUE(again.at("backupPath").is_null());
  EXPECT_EQ(again.at("added"), json::array{});
  EXPECT_EQ(test::read_text(root / "settings.json"), before);
  program.close_input();
}

TEST_F(ConfigurationImportProgram, RefusedImportLeavesSettingsAsTheyWere) {
  RunningProgram program = start();
  const json::value shown = result_of(preview(program));
  ASSERT_TRUE(shown.is_object());
  const std::string shared = fingerprint_of(shown, "shared");
  const std::string before = test::read_text(root / "settings.json");
  // The first case has a digest of the right length that does not match. The next two pair a valid
  // item with an unknown or unsupported one, so one bad choice must refuse the whole import. The
  // last chooses nothing.
  struct Case {
    std::string args;
    const char* expected;
  } cases[] = {
      {import_args(shown, {shared}, std::string(64, '0')), operations::msg::kImportSettingsChanged},
      {import_args(shown, {shared, std::string(64, 'f')}), operations::msg::kImportItemVanished},
      {import_args(shown, {shared, fingerprint_of(shown, "env-key")}), operations::msg::kImportItemIncomplete},
      {import_args(shown, {}), operations::msg::kImportChoiceEmpty},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(test::ask(program, "importConfigurations", c.args)), c.expected) << c.args;
    EXPECT_EQ(test::read_text(root / "settings.json"), before) << c.args;
  }

  // A save that fails after the backup: the backup stays, memory is as before.
  const fs::path leftover = root / "settings.vorna-tmp";
  // This file occupies the name the save needs for its temporary file, so the write fails. The
  // digest from the first preview can be used again because settings.json has not changed.
  test::write_text(leftover, "left by a crash");
  EXPECT_EQ(error_of(test::ask(program, "importConfigurations", import_args(shown, {shared}))),
            core::temp_exists_message(leftover));
  EXPECT_EQ(test::read_text(root / "settings.json"), before);
  std::size_t backups = 0;
  for (const auto& entry : fs::directory_iterator(root / "backups")) {
    backups += entry.path().filename().string().starts_with("settings-import-") ? 1 : 0;
  }
  // Counted after all the attempts, so the single backup also shows that the four refused imports
  // made none.
  EXPECT_EQ(backups, 1u);
  fs::remove(leftover);
  const json::value after = result_of(preview(program));
  // Equality with the first preview means the shared item is still new. Had the failed import kept
  // its connection in memory, the item would now be existing.
  EXPECT_EQ(after, shown) << "the failed import left nothing in memory";
  program.close_input();
}

}  // namespace
}  // namespace qv::app
