// The real program, started on a data folder that the previous edition left
// behind, undoes the old edition's edits of Claude Code's and Codex's files where
// they still hold what it wrote. A refusal keeps the data folder open: getState
// shows it as lastError, the gateway does not start, and the next start tries again.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/start_up_messages.hpp"
#include "core/vorna.hpp"
#include "migration/legacy_client_recovery.hpp"
#include "migration/legacy_messages.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::migration {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::read_text;
using test::write_text;

// Creates missing parent directories first, since most planted files sit in folders that a test
// has not made yet.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  write_text(path, text);
}

class LegacyRecoveryProgram : public ::testing::Test {
 protected:
  // The first start runs on a folder that does not exist yet and lets the program lay it out. Each
  // test then plants old files in it and starts the program again, so the recovery meets a data
  // folder already in use.
  void SetUp() override {
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                   "{\"requestId\":1,\"method\":\"getState\"}\n");
    ASSERT_EQ(first.exit_code, 0) << first.err;
  }

  // One start: getState's lastError (empty when none) and, when asked, the answer
  // to switching tracing on; a start that ends at the open gives its exit code and
  // standard error instead.
  struct Start {
    std::string last_error;
    std::string tracing_error;
    int exit_code = 0;
    std::string err;
  };
  Start start_any(bool try_tracing = false) const {
    // Requests go in as one JSON object per line, and their answers are looked up below by
    // requestId: 1 for getState, 2 for toggleTracing.
    std::string input = "{\"requestId\":1,\"method\":\"getState\"}\n";
    if (try_tracing) input += "{\"requestId\":2,\"method\":\"toggleTracing\",\"args\":[true]}\n";
    auto run = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {}, input);
    auto answers = test::answers_of(run.out);
    return {core::json_str(test::result_of(answers[1]), "lastError"),
            try_tracing ? test::error_of(answers[2]) : std::string(), run.exit_code, run.err};
  }
  // For starts that must get past the open. EXPECT is used because ASSERT cannot appear in a
  // function that returns a value; a failed start is recorded and the test goes on.
  Start start(bool try_tracing = false) const {
    auto started = start_any(try_tracing);
    EXPECT_EQ(started.exit_code, 0) << started.err;
    return started;
  }

  fs::path claude_settings() const { return root / "claude" / "settings.json"; }
  fs::path codex_config() const { return root / "codex" / "config.toml"; }
  // One ledger per client, "claude" or "codex", named after it. The two can lie side by side and
  // are recovered in the same start.
  fs::path ledger(std::string_view client) const {
    return root / "trace-client-backups" / (std::string(client) + ".json");
  }
  // An absent file reads as an empty string, so a test can compare against "" to show that no
  // result was written.
  std::string result_text() const {
    return fs::exists(root / "legacy-recovery-result.json") ? read_text(root / "legacy-recovery-result.json") : "";
  }
  // The result file shares the prefix of the archives and has to be left out by name. Sorting
  // makes lists from two runs comparable, because directory iteration has no fixed order.
  std::vector<std::string> archives() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("legacy-recovery-") && name != "legacy-recovery-result.json") names.push_back(name);
    }
    std::ranges::sort(names);
    return names;
  }

  test::TempDir dir;
  // Built from dir, which therefore has to be declared before it.
  fs::path root = dir / "data";
};

// Counts by prefix because the rest of an archive's name is a digest of its content.
std::size_t names_of(const std::vector<std::string>& names, std::string_view prefix) {
  return static_cast<std::size_t>(std::ranges::count_if(names, [&](const std::string& name) { return name.starts_with(prefix); }));
}

// Builds one entry of a version 2 ledger. A null previous means that the key was absent before the
// old edition wrote it, so undoing the entry removes the key; any other value is the one to put
// back. The header names the TOML table and is left out for keys at the root and for JSON files.
json::object field(std::string_view format, std::string_view key, json::value written, json::value previous,
                   std::string_view header = "") {
  json::object entry{{"format", format}, {"key", key}, {"writtenValue", std::move(written)}};
  if (!header.empty()) entry["sectionHeader"] = header;
  entry["previous"] = previous.is_null() ? json::object{{"present", false}}
                                         : json::object{{"present", true}, {"value", std::move(previous)}};
  return entry;
}

// Builds a version 2 ledger, the form that lists its edits field by field. Version 1 ledgers carry
// the whole original file instead and are written out in the tests that need them.
std::string ledger_text(std::string_view client, const fs::path& config, std::string_view written_local,
                        json::array fields, json::object extra = {}) {
  json::object ledger{{"client", client},
                      {"version", 2},
                      {"configPath", config.string()},
                      {"writtenLocalUrl", written_local},
                      {"fields", std::move(fields)}};
  // Applied last, so an extra member can add to the ledger or replace one of the members above.
  for (auto& [key, value] : extra) ledger[key] = value;
  return core::write_json(ledger);
}

// The archive name's UTF-16 code units as the result file records them.
json::array name_units(std::string_view name) {
  json::array units;
  // For the ASCII names used here each byte equals its code unit, for example 'l' gives 108.
  // Reading as unsigned char keeps the numbers from turning negative.
  for (unsigned char c : name) units.emplace_back(static_cast<std::int64_t>(c));
  return units;
}

// Each key takes a different way. The token still holds what was written and had no earlier value,
// so it goes. The address is no longer the written one, so it stays and is listed as a conflict.
// The model already holds its earlier value "m", which is no conflict. KEEP is not in the ledger
// and is left alone.
TEST_F(LegacyRecoveryProgram, ClaudeValuesGoBackAndAUserChangeIsAConflict) {
  put(claude_settings(),
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"vask-local","ANTHROPIC_BASE_URL":"https://mine.example.com","ANTHROPIC_MODEL":"m","KEEP":"1"},"theme":"dark"})");
  fs::permissions(claude_settings(), fs::perms(0644));
  const std::string ledger = ledger_text(
      "claude", claude_settings(), "http://127.0.0.1:45233",
      json::array{field("json-env", "ANTHROPIC_BASE_URL", "http://127.0.0.1:45233", nullptr),
                  field("json-env", "ANTHROPIC_AUTH_TOKEN", "vask-local", nullptr),
                  field("json-env", "ANTHROPIC_MODEL", "vask-model", "m")});
  // The local string hides the member function of the same name, hence the explicit this.
  put(this->ledger("claude"), ledger);

  EXPECT_EQ(start().last_error, "");
  // Pretty, keys sorted, one final line break; the user's address stays.
  EXPECT_EQ(read_text(claude_settings()),
            "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://mine.example.com\",\n    \"ANTHROPIC_MODEL\": \"m\",\n"
            "    \"KEEP\": \"1\"\n  },\n"
            "  \"theme\": \"dark\"\n}\n");
  // Rewriting the file must not change its permissions when no secret is put back into it.
  EXPECT_EQ(test::mode_of(claude_settings()), 0644u);
  EXPECT_FALSE(fs::exists(this->ledger("claude")));
  // The digest in the name is pinned where archives are named; here: one archive, the ledger's bytes.
  ASSERT_EQ(archives().size(), 1u);
  const std::string archive = archives().front();
  // 23 characters for "legacy-recovery-claude-", 64 for the digest and 5 for ".json" make 92.
  EXPECT_TRUE(archive.starts_with("legacy-recovery-claude-") && archive.size() == 23 + 64 + 5) << archive;
  EXPECT_EQ(read_text(root / archive), ledger);
  // Compared as text, so key order and spacing are pinned as well. unresolvedLocal is false
  // because the address the user chose does not lead to the old proxy, and a conflict of that kind
  // does not hold the ledger back.
  EXPECT_EQ(result_text(), core::write_json(json::object{
                               {"clients", json::array{json::object{{"archive", json::object{{"Windows", name_units(archive)}}},
                                                                    {"client", "claude"},
                                                                    {"conflicts", json::array{"ANTHROPIC_BASE_URL"}},
                                                                    {"unresolvedLocal", false}}}},
                               {"version", 1}}));

  // Nothing left to do: a second start changes nothing.
  const std::string settled = read_text(claude_settings());
  const std::string result = result_text();
  EXPECT_EQ(start().last_error, "");
  EXPECT_EQ(read_text(claude_settings()), settled);
  EXPECT_EQ(result_text(), result);
}

// The address differs in spelling from the written one, so it is not taken back and counts as a
// conflict. It still leads to the old proxy, though, and that makes it unresolved: the ledger
// stays, and both the start and switching tracing on report it.
TEST_F(LegacyRecoveryProgram, LocalhostForTheWrittenAddressStaysUnresolvedAndBlocksTheGateway) {
  const std::string settings = R"({"env":{"ANTHROPIC_BASE_URL":"http://localhost:45233/"}})";
  put(claude_settings(), settings);
  const std::string ledger =
      ledger_text("claude", claude_settings(), "http://127.0.0.1:45233",
                  json::array{field("json-env", "ANTHROPIC_BASE_URL", "http://127.0.0.1:45233", nullptr)});
  put(this->ledger("claude"), ledger);

  // The second round shows that the state is stable: settings and ledger keep their bytes, and
  // there is still one archive because the same content gets the same name.
  for (int run = 0; run < 2; ++run) {
    const auto started = start(true);
    EXPECT_EQ(started.last_error, msg::kLocalRouteRemains);
    EXPECT_EQ(started.tracing_error, msg::kLocalRouteRemains);
    EXPECT_EQ(read_text(claude_settings()), settings);
    EXPECT_EQ(read_text(this->ledger("claude")), ledger);
    EXPECT_EQ(archives().size(), 1u);
    auto result = core::parse_json(result_text());
    ASSERT_TRUE(result);
    // The archive member is taken from the result itself, so this comparison pins the other three
    // members and leaves the name open.
    EXPECT_EQ(*core::at_path(*result, {"clients"}),
              (json::array{json::object{{"archive", core::member_or_null(result->at("clients").at(0), "archive")},
                                        {"client", "claude"},
                                        {"conflicts", json::array{"ANTHROPIC_BASE_URL"}},
                                        {"unresolvedLocal", true}}}));
  }

  // Once the user points Claude Code elsewhere, the next start finishes.
  put(claude_settings(), R"({"env":{"ANTHROPIC_BASE_URL":"https://api.example.com"}})");
  // The ledger kept by the earlier starts is what lets this one finish. The new address is not
  // local, so nothing is unresolved any more and the ledger can go.
  EXPECT_EQ(start().last_error, "");
  EXPECT_FALSE(fs::exists(this->ledger("claude")));
}

// The port is chosen by the system and is named just in config.toml and in the ledger. Two
// separate looks have to stop on it: the one before the data folder is opened, which ends the
// program, and the one inside the recovery, which returns an error.
TEST_F(LegacyRecoveryProgram, AListeningOldProxyStopsBeforeAnyArchive) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor proxy(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.local_endpoint().port()) + "/v1";
  const std::string config = "model_provider = \"x\"\nopenai_base_url = \"" + address + "\"\n";
  put(codex_config(), config);
  put(ledger("codex"), ledger_text("codex", codex_config(), address,
                                   json::array{field("toml-string", "openai_base_url", json::string(address), nullptr)}));

  // The program looks for the old edition's listeners before it opens anything.
  auto refused = start_any();
  // This refusal ends the process with code 2 and a message on standard error, so there is no
  // getState answer to inspect. start_any is used for that reason.
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find(core::msg::kLegacyPortInUse), std::string::npos) << refused.err;
  EXPECT_TRUE(archives().empty());
  EXPECT_EQ(result_text(), "");
  EXPECT_EQ(read_text(codex_config()), config);

  // The recovery's own look, for a proxy that starts answering after that check.
  core::Vorna core;
  // Calls the recovery in this process on the same folder, which gets round the earlier look that
  // would otherwise end the start first.
  core.data_root = root;
  core.isolated = true;
  auto stopped = recover_legacy_client_configs(core, nullptr);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), msg::kClientProxyRunning);
  EXPECT_TRUE(archives().empty());

  proxy.close();
  // With the listener gone the same files recover. openai_base_url had no earlier value, so its
  // line is removed and the rest of config.toml is untouched.
  EXPECT_EQ(start().last_error, "");
  EXPECT_EQ(read_text(codex_config()), "model_provider = \"x\"\n");
}

// Pairs a value at each limit with one just beyond it, and adds ledgers whose identity, path or
// address is wrong. A refused ledger must still be there afterwards, an accepted one must be gone.
TEST_F(LegacyRecoveryProgram, LedgerLimitsAtTheirEdges) {
  const std::string local = "http://127.0.0.1:45233";
  auto fields_of = [&](std::size_t count) {
    json::array fields;
    // All entries name the same key. The first one removes the value and the others find it absent
    // already, so 256 of them end without a conflict and the count alone is under test.
    for (std::size_t i = 0; i < count; ++i) fields.push_back(field("json-env", "ANTHROPIC_MODEL", "old", nullptr));
    return fields;
  };
  auto padded_to = [&](std::size_t size) {
    std::string text = ledger_text("claude", claude_settings(), local, fields_of(1), {{"pad", ""}});
    // Measures the ledger with an empty pad and then inserts the missing characters just inside
    // its quotes; 7 is the length of the text searched for. The result has exactly the requested
    // size.
    text.insert(text.find("\"pad\":\"") + 7, std::string(size - text.size(), 'x'));
    return text;
  };
  // Eight keys are as deep as a header may go. The row using it gets past the depth check and is
  // refused later, for not being a provider table, while nine keys fail at the place itself.
  const std::string eight_keys = "[a.b.c.d.e.f.g.h]";
  // Rows with ends_start are stopped before the data folder opens and are judged by exit code and
  // standard error. The others open it and are judged by lastError, where an empty message means
  // success.
  const struct {
    const char* name;
    std::string client;
    std::string ledger;
    const char* message;  // empty: accepted
    bool ends_start = false;  // refused by the look for the old edition's leftovers before the open
  } cases[] = {
      {"exactly 16 MiB", "claude", padded_to(16 * 1024 * 1024), ""},
      {"one byte more", "claude", padded_to(16 * 1024 * 1024 + 1), core::msg::kLegacyFileNotRegular, true},
      {"256 fields", "claude", ledger_text("claude", claude_settings(), local, fields_of(256)), ""},
      {"257 fields", "claude", ledger_text("claude", claude_settings(), local, fields_of(257)),
       msg::kClientFieldsTooMany},
      {"nine header keys", "codex",
       ledger_text("codex", codex_config(), local,
                   json::array{field("toml-string", "base_url", json::string(local), nullptr, "[a.b.c.d.e.f.g.h.i]")}),
       msg::kFieldPlaceInvalid},
      {"eight header keys, not a provider table", "codex",
       ledger_text("codex", codex_config(), local,
                   json::array{field("toml-string", "base_url", json::string(local), nullptr, eight_keys)}),
       msg::kCodexUnknownField},
      {"a version 2.0", "claude", R"({"client":"claude","version":2.0})", msg::kClientLedgerIdentity},
      {"another client's ledger", "codex", ledger_text("claude", codex_config(), local, {}),
       msg::kClientLedgerIdentity},
      {"not the current file", "claude", ledger_text("claude", root / "elsewhere.json", local, {}),
       msg::kClientPathMismatch},
      {"no loopback address", "claude", ledger_text("claude", claude_settings(), "http://10.0.0.1:45233", {}),
       msg::kClientLedgerNotLocal},
      {"not JSON", "codex", "{", core::msg::kLegacyClientRecordCorrupt, true},
  };
  put(claude_settings(), R"({"env":{"ANTHROPIC_MODEL":"old"}})");
  put(codex_config(), "model = \"m\"\n");
  for (const auto& c : cases) {
    put(ledger(c.client), c.ledger);
    const auto started = start_any();
    if (c.ends_start) {
      EXPECT_EQ(started.exit_code, 2) << c.name;
      EXPECT_NE(started.err.find(c.message), std::string::npos) << c.name << ": " << started.err;
    } else {
      EXPECT_EQ(started.exit_code, 0) << c.name << ": " << started.err;
      EXPECT_EQ(started.last_error, c.message) << c.name;
    }
    // One rule for every row: the ledger is still there exactly when a message was expected.
    EXPECT_EQ(fs::exists(ledger(c.client)), *c.message != '\0') << c.name;
    // Clears what a refused row left behind and restores the settings, because an accepted row has
    // just removed ANTHROPIC_MODEL. config.toml needs no such reset, as every codex row is
    // refused.
    fs::remove(ledger(c.client));
    put(claude_settings(), R"({"env":{"ANTHROPIC_MODEL":"old"}})");
  }
}

// Covers two ways back that do not go field by field: taking the earlier address out of a saved
// copy of the file, and deleting a file that did not exist before the old edition.
TEST_F(LegacyRecoveryProgram, CodexVersionOneLedgerAndAFileTheOldEditionCreated) {
  // Version 1: the address written ends in "/v1/"; the provider "openai" held it.
  const std::string config =
      "# mine\nmodel = \"gpt\"\n\n[model_providers.openai]\nname = \"OpenAI\"\n"
      "base_url = \"http://127.0.0.1:45233/v1\" # proxy\n";
  // The file holds the address without the final slash that the ledger records, and it must still
  // be recognised as the written one.
  put(codex_config(), config);
  fs::permissions(codex_config(), fs::perms(0644));
  const std::string original =
      "model = \"gpt\"\n[model_providers.openai]\nbase_url = \"https://api.openai.com/v1\"\n";
  // The saved original lacks the comments and the name that the file has now. Just its base_url
  // may be taken from it; putting the whole text back would lose what the user added.
  put(ledger("codex"), core::write_json(json::object{{"client", "codex"},
                                                     {"version", 1},
                                                     {"configPath", codex_config().string()},
                                                     {"writtenLocalUrl", "http://127.0.0.1:45233/v1/"},
                                                     {"originalContent", original}}));
  // Claude Code's file was created by the old edition and not touched since.
  const std::string created = "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:45233\"\n  }\n}\n";
  put(claude_settings(), created);
  // Deleting needs both facts: fileExisted is false, and the file still equals writtenContent byte
  // for byte. The field entry alone would only have removed the key.
  put(ledger("claude"),
      ledger_text("claude", claude_settings(), "http://127.0.0.1:45233",
                  json::array{field("json-env", "ANTHROPIC_BASE_URL", "http://127.0.0.1:45233", nullptr)},
                  {{"fileExisted", false}, {"writtenContent", created}}));

  EXPECT_EQ(start().last_error, "");
  EXPECT_FALSE(fs::exists(claude_settings()));
  EXPECT_EQ(read_text(codex_config()),
            "# mine\nmodel = \"gpt\"\n\n[model_providers.openai]\nname = \"OpenAI\"\n"
            "base_url = \"https://api.openai.com/v1\" # proxy\n");
  // The value put back is an address and not a key, so the permissions stay at 0644.
  EXPECT_EQ(test::mode_of(codex_config()), 0644u);
  EXPECT_FALSE(fs::exists(ledger("codex")));
  EXPECT_FALSE(fs::exists(ledger("claude")));
  auto result = core::parse_json(result_text());
  ASSERT_TRUE(result);
  // Both clients are reported from a single start, Claude first and Codex second.
  ASSERT_EQ(result->at("clients").as_array().size(), 2u);
  EXPECT_EQ(result->at("clients").at(0).at("client"), "claude");
  EXPECT_EQ(result->at("clients").at(1).at("client"), "codex");
}

// Of the saved original just the address is used. "model" does not occur in it and still survives,
// so the file is edited and not replaced.
TEST_F(LegacyRecoveryProgram, ClaudeVersionOneLedgerPutsTheEarlierAddressBack) {
  put(claude_settings(), R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:45234"},"model":"opus"})");
  put(ledger("claude"),
      core::write_json(json::object{{"client", "claude"},
                                    {"version", 1},
                                    {"configPath", claude_settings().string()},
                                    {"writtenLocalUrl", "http://127.0.0.1:45234"},
                                    {"originalContent", R"({"env":{"ANTHROPIC_BASE_URL":"https://gw.example.com"}})"}}));

  EXPECT_EQ(start().last_error, "");
  EXPECT_EQ(read_text(claude_settings()),
            "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://gw.example.com\"\n  },\n  \"model\": \"opus\"\n}\n");
  EXPECT_FALSE(fs::exists(ledger("claude")));
}

// Four entries in three places: a root key, two keys of one provider table, and a key whose table
// should disappear with it. Each value in the file equals the written one, so all four are undone
// without a conflict.
TEST_F(LegacyRecoveryProgram, CodexProviderFieldsRestoreAndAKeyedFileBecomesOwnerOnly) {
  const std::string local = "http://127.0.0.1:45235/v1";
  put(codex_config(),
      "model_provider = \"vask\"\n\n[model_providers.vask]\nbase_url = \"" + local +
          "\"\nexperimental_bearer_token = \"local\"\n\n[model_providers.\"other.one\"]\nname = \"x\"\n");
  fs::permissions(codex_config(), fs::perms(0644));
  put(ledger("codex"),
      ledger_text("codex", codex_config(), local,
                  json::array{field("toml-string", "model_provider", "vask", "openai"),
                              field("toml-string", "base_url", json::string(local), "https://api.example.com/v1",
                                    "[model_providers.vask]"),
                              field("toml-string", "experimental_bearer_token", "local", "sk-user",
                                    "[model_providers.vask]"),
                              [&] {
                                // field() has no parameter for removeSectionIfEmpty, so the entry
                                // is completed here. The quotes in the header make other.one a
                                // single key with a dot in it, not two nested ones.
                                auto entry = field("toml-string", "name", "x", nullptr,
                                                   "[model_providers.\"other.one\"]");
                                entry["removeSectionIfEmpty"] = true;
                                return entry;
                              }()}));

  EXPECT_EQ(start().last_error, "");
  // Once name is removed, the table "other.one" is empty and its header goes too. The blank line
  // that stood before it remains, which is why the expected text ends in two line breaks.
  EXPECT_EQ(read_text(codex_config()),
            "model_provider = \"openai\"\n\n[model_providers.vask]\nbase_url = \"https://api.example.com/v1\"\n"
            "experimental_bearer_token = \"sk-user\"\n\n");
  // A bearer token of the user is back in the file, so the permissions are narrowed from 0644 to
  // the owner alone.
  EXPECT_EQ(test::mode_of(codex_config()), 0600u);
  EXPECT_FALSE(fs::exists(ledger("codex")));
}

}  // namespace
}  // namespace qv::migration

namespace qv::migration {
namespace {

// The id under which the migrated profile is stored. A profile with another id is moved to it, and
// one that already has it is handled in place.
constexpr std::string_view kFixedId = "00000000-0000-4000-8000-000000157220";

// Adds the Claude Desktop side to the shared fixture: two configuration files, a profile library
// with its _meta.json, the old edition's record and the new ledger. Tests plant the first four,
// start the program and then look at what became of them and whether a ledger appeared.
class LegacyDesktopProgram : public LegacyRecoveryProgram {
 protected:
  fs::path desktop(std::string_view relative) const { return root / "desktop" / relative; }
  fs::path config(int index) const {
    return desktop(index == 0 ? "Claude/claude_desktop_config.json" : "Claude-3p/claude_desktop_config.json");
  }
  fs::path meta() const { return desktop("Claude-3p/configLibrary/_meta.json"); }
  fs::path library(std::string_view id) const {
    return desktop("Claude-3p/configLibrary/" + std::string(id) + ".json");
  }
  fs::path record() const { return root / "claude-desktop-sync-state.json"; }
  // Hides the ledger(client) of the base class, so in these tests the name stands for the desktop
  // ledger.
  fs::path ledger() const { return root / "desktop-ledger.json"; }

  // The old edition's record of a switch to `mode` with the profile `id`.
  json::object old_record(std::string_view mode, std::string_view id, std::string_view profile) const {
    // Both configuration files get the same entry, saying that each existed and was in mode "1p"
    // before the switch.
    json::array files;
    for (int index = 0; index < 2; ++index) {
      files.push_back(json::object{{"path", config(index).string()},
                                   {"fileExisted", true},
                                   {"previousDeploymentMode", json::object{{"present", true}, {"value", "1p"}}}});
    }
    // In the official case there was no deployment mode before, so undoing it would remove the key
    // and not write "1p" back.
    if (mode == "official") {
      for (auto& file : files) file.as_object()["previousDeploymentMode"] = json::object{{"present", false}};
    }
    // Together with switched() this has to describe one consistent state: profilePath and
    // writtenProfileContent must match the library file, and previousAppliedId names the entry
    // "mine" that switched() leaves in the list.
    return json::object{{"version", 1},
                        {"mode", mode},
                        {"profilePath", library(id).string()},
                        {"configFiles", std::move(files)},
                        {"metaPath", meta().string()},
                        {"root", desktop("Claude-3p").string()},
                        {"writtenProfileContent", profile},
                        {"previousEntry", json::object{{"present", false}}},
                        {"previousAppliedId", json::object{{"present", true}, {"value", "mine"}}},
                        {"metaFileExisted", true}};
  }
  // Claude Desktop as the old edition left it after switching to `id`.
  void switched(std::string_view deployment, std::string_view id, std::string_view profile) const {
    // The extra member "x" is in the first file alone. It shows that members other than
    // deploymentMode are carried through every rewrite.
    put(config(0), std::string(R"({"deploymentMode":")") + std::string(deployment) + R"(","x":1})");
    put(config(1), std::string(R"({"deploymentMode":")") + std::string(deployment) + R"("})");
    put(meta(), core::write_json(json::object{
                    {"appliedId", id},
                    {"entries", json::array{json::object{{"id", "mine"}, {"name", "Mine"}},
                                            json::object{{"id", id}, {"name", "Qel Vask"}}}}}));
    put(library(id), profile);
  }
  // Note that "legacy-recovery-desktop-" also matches the names that begin with
  // "legacy-recovery-desktop-files-". Use the longer prefix to count just the archives of the
  // desktop files.
  std::vector<std::string> names_starting(std::string_view prefix) const {
    std::vector<std::string> names;
    for (const auto& name : archives()) {
      if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  }
};

// A profile that leads straight to a remote service, so it can be kept as it is. Its model label
// is what the aliases in the ledger are made from.
const std::string kDirectProfile =
    R"({"inferenceGatewayBaseUrl":"https://api.example.com","inferenceModels":[{"name":"glm-v5","labelOverride":"GLM"}]})";
// The same shape with an address on the old proxy. A profile like this cannot stay in use, so it
// is replaced by a fallback or undone.
const std::string kLocalProfile =
    R"({"inferenceGatewayBaseUrl":"http://127.0.0.1:45241","inferenceModels":[{"name":"m","labelOverride":"M"}]})";

// The old edition's last switch was back to the official mode, so Claude Desktop's files are
// already right. They must keep their exact bytes while the record is turned into a ledger and
// deleted.
TEST_F(LegacyDesktopProgram, OfficialWritesOnlyTheLedgerAndTheDeletion) {
  put(config(0), R"({"deploymentMode":"1p"})");
  put(config(1), R"({"deploymentMode":"1p"})");
  put(meta(), R"({"appliedId":"mine","entries":[{"id":"mine","name":"Mine"}]})");
  put(record(), core::write_json(old_record("official", kFixedId, "")));

  EXPECT_EQ(start().last_error, "");
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(read_text(config(0)), R"({"deploymentMode":"1p"})");
  EXPECT_EQ(read_text(config(1)), R"({"deploymentMode":"1p"})");
  EXPECT_EQ(read_text(meta()), R"({"appliedId":"mine","entries":[{"id":"mine","name":"Mine"}]})");
  EXPECT_FALSE(fs::exists(library(kFixedId)));
  auto written = core::parse_json(read_text(ledger()));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->at("writtenMode"), "1p");
  EXPECT_EQ(written->at("aliases"), json::object());
  EXPECT_EQ(written->at("local"), false);
  // The ledger keeps each configuration file as it was before the switch. The record says that
  // deploymentMode was absent, and taking it out of {"deploymentMode":"1p"} leaves an empty
  // object.
  EXPECT_EQ(written->at("configs"), (json::array{json::object(), json::object()}));
  // The desktop files are archived even though none of them is changed.
  EXPECT_EQ(names_starting("legacy-recovery-desktop-files-").size(), 1u);
}

// The profile content stays the same while its file name, its entry in the list and appliedId all
// change to the fixed id. These three have to agree, or the applied id would point at a profile
// that is not there.
TEST_F(LegacyDesktopProgram, AnOldProfileMovesToTheFixedId) {
  switched("3p", "mje-wnnz", kDirectProfile);
  put(record(), core::write_json(old_record("direct", "mje-wnnz", kDirectProfile)));

  EXPECT_EQ(start().last_error, "");
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(library("mje-wnnz")));
  EXPECT_EQ(read_text(library(kFixedId)), kDirectProfile);
  EXPECT_EQ(read_text(meta()),
            R"({"appliedId":"00000000-0000-4000-8000-000000157220","entries":[{"id":"mine","name":"Mine"},)"
            R"({"id":"00000000-0000-4000-8000-000000157220","name":"Qel Vask"}]})");
  // The move does not touch the deployment mode: the direct profile remains in use.
  EXPECT_EQ(read_text(config(0)), R"({"deploymentMode":"3p","x":1})");
  auto written = core::parse_json(read_text(ledger()));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->at("writtenMode"), "3p");
  EXPECT_EQ(core::json_str(*written, "writtenProfile"), kDirectProfile);
  // One model gives two aliases with the same label, its own name glm-v5 and the form glm-5.
  EXPECT_EQ(written->at("aliases"), (json::object{{"glm-5", "GLM"}, {"glm-v5", "GLM"}}));
  // The state before the switch is rebuilt from the present file and the record: deploymentMode
  // goes back to "1p" and "x" is kept.
  EXPECT_EQ(written->at("configs").at(0), (json::object{{"deploymentMode", "1p"}, {"x", 1}}));
  // Likewise for the list: the old edition's entry is taken out and "mine" is the applied id
  // again.
  EXPECT_EQ(written->at("meta"), (json::object{{"appliedId", "mine"},
                                               {"entries", json::array{json::object{{"id", "mine"}, {"name", "Mine"}}}}}));
  // The record holds no earlier profile content, so there is none to go back to.
  EXPECT_TRUE(written->at("profile").is_null());

  // Nothing left: a second start changes nothing.
  const std::string ledger_bytes = read_text(ledger());
  EXPECT_EQ(start().last_error, "");
  EXPECT_EQ(read_text(ledger()), ledger_bytes);

  // The same old record turning up again beside the ledger carried over from it is
  // kept among the backups and deleted.
  const std::string record_text = core::write_json(old_record("direct", "mje-wnnz", kDirectProfile));
  // Built from the same arguments as the first record, so the bytes are identical to the one
  // already migrated.
  put(record(), record_text);
  EXPECT_EQ(start().last_error, "");
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(read_text(ledger()), ledger_bytes);
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(root / "backups")) {
    if (entry.path().filename().string().starts_with("desktop-migration-")) kept.push_back(read_text(entry.path()));
  }
  // Comparing the whole list pins two things at once: exactly one backup was made, and it holds
  // the bytes of the record.
  EXPECT_EQ(kept, std::vector<std::string>{record_text});
}

// The profile in use leads to the old proxy, but the record also carries a direct one. That one
// takes its place, so Claude Desktop stays in mode "3p" and the switch lives on as a ledger with
// local set to false.
TEST_F(LegacyDesktopProgram, LocalWithAValidFallbackRewritesTheProfile) {
  switched("3p", kFixedId, kLocalProfile);
  auto record_object = old_record("local", kFixedId, kLocalProfile);
  record_object["directFallbackProfileContent"] = kDirectProfile;
  record_object["previousProfileContent"] = "{}";
  put(record(), core::write_json(record_object));

  EXPECT_EQ(start().last_error, "");
  EXPECT_EQ(read_text(library(kFixedId)), kDirectProfile);
  auto written = core::parse_json(read_text(ledger()));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->at("local"), false);
  // This is the profile from before the switch, as the record gave it, and not the local profile
  // that was just replaced.
  EXPECT_EQ(written->at("profile"), "{}");
  EXPECT_EQ(read_text(config(1)), R"({"deploymentMode":"3p"})");
}

// With no direct profile to put in its place, the switch is taken back: both modes return to "1p",
// "mine" is applied again and the added entry goes. Nothing is managed any longer, so no ledger is
// written.
TEST_F(LegacyDesktopProgram, LocalWithoutAFallbackIsUndone) {
  switched("3p", kFixedId, kLocalProfile);
  auto record_object = old_record("local", kFixedId, kLocalProfile);
  // An explicit null says that no file existed under this id before, so undoing the switch deletes
  // the profile instead of rewriting it.
  record_object["previousProfileContent"] = nullptr;
  put(record(), core::write_json(record_object));

  EXPECT_EQ(start().last_error, "");
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(ledger()));
  EXPECT_EQ(read_text(config(0)), R"({"deploymentMode":"1p","x":1})");
  EXPECT_EQ(read_text(config(1)), R"({"deploymentMode":"1p"})");
  EXPECT_FALSE(fs::exists(library(kFixedId)));
  EXPECT_EQ(read_text(meta()), R"({"appliedId":"mine","entries":[{"id":"mine","name":"Mine"}]})");
}

// One of the two files no longer holds the "3p" that the switch wrote, which is enough to stop the
// whole migration. The record keeps its bytes so that a later start can try again.
TEST_F(LegacyDesktopProgram, AUserChangedDeploymentModeStopsWithOnlyTheArchive) {
  switched("3p", kFixedId, kDirectProfile);
  put(config(1), R"({"deploymentMode":"1p"})");
  const std::string record_text = core::write_json(old_record("direct", kFixedId, kDirectProfile));
  put(record(), record_text);

  EXPECT_EQ(start().last_error, msg::kDesktopModeChanged);
  EXPECT_EQ(read_text(record()), record_text);
  EXPECT_FALSE(fs::exists(ledger()));
  // The shorter prefix would match both kinds of archive. One match here and none on the next line
  // mean that the record was archived and the desktop files were not.
  EXPECT_EQ(names_starting("legacy-recovery-desktop-").size(), 1u);
  EXPECT_TRUE(names_starting("legacy-recovery-desktop-files-").empty());
  EXPECT_EQ(read_text(config(1)), R"({"deploymentMode":"1p"})");
}

}  // namespace
}  // namespace qv::migration

namespace qv::migration {
namespace {

// Adds the configPath that every record must carry. The fields are taken by value, so the caller's
// object is not changed.
std::string codex_record(const fs::path& config, json::object fields) {
  fields["configPath"] = config.string();
  return core::write_json(fields);
}

// Two records edit the same config.toml in one start, and each must leave the other's result
// intact.
TEST_F(LegacyRecoveryProgram, CodexSuspensionAndImageRecordsPutTheirSettingsBack) {
  put(codex_config(),
      "model = \"gpt\"\n"
      "chatgpt_base_url = \"http://127.0.0.1:45239/backend-api\"\n"
      "\n# image switches\n[features] # set by the old edition\nimage_gen = false\n\n"
      "[model_providers.qel_vask]\nbase_url = \"https://kept.example.com\"\n");
  // restoreOriginal is false, so the direct address goes into chatgpt_base_url and not the
  // original one, which is itself the old proxy's. The location names the root key, so base_url in
  // the provider table is not considered.
  put(root / "codex-local-proxy-suspension.json",
      codex_record(codex_config(), {{"version", 3},
                                    {"restoreOriginal", false},
                                    {"originalBaseUrl", "http://127.0.0.1:45239/backend-api"},
                                    {"directBaseUrl", "https://chatgpt.com/backend-api"},
                                    {"fieldLocation", "chatgpt-base-url"}}));
  put(root / "compatible-image-gen.json",
      codex_record(codex_config(), {{"version", 1},
                                    {"writtenValue", false},
                                    {"previous", json::object{{"present", false}}}}));

  EXPECT_EQ(start().last_error, "");
  // image_gen had no earlier value and is removed, and the emptied [features] table goes with it.
  // The comments around that header are not lost but end up at the end of the file.
  EXPECT_EQ(read_text(codex_config()),
            "model = \"gpt\"\n"
            "chatgpt_base_url = \"https://chatgpt.com/backend-api\"\n"
            "\n[model_providers.qel_vask]\nbase_url = \"https://kept.example.com\"\n"
            "\n# image switches\n# set by the old edition\n");
  EXPECT_FALSE(fs::exists(root / "codex-local-proxy-suspension.json"));
  EXPECT_FALSE(fs::exists(root / "compatible-image-gen.json"));
  EXPECT_EQ(names_of(archives(), "legacy-recovery-codex-local-proxy-suspension-"), 1u);
  EXPECT_EQ(names_of(archives(), "legacy-recovery-compatible-image-gen-"), 1u);
}

// Each row changes one thing that makes its record unusable. The file must then keep the address
// on port 45238, and the record must stay so that the reason is shown again at the next start.
TEST_F(LegacyRecoveryProgram, CodexRecordRefusalsKeepTheRecord) {
  const std::string config = "[model_providers.qel_vask]\nbase_url = \"http://127.0.0.1:45238/v1\"\n";
  // In the first row the record speaks of port 45237 while the file holds 45238: still an old
  // proxy port, but not the address recorded. In the second the replacement itself lies on an old
  // proxy port, so writing it would not lead away from the proxy.
  const struct {
    const char* name;
    std::string file;
    std::string record;
    const char* message;
  } cases[] = {
      {"another old proxy port in the target", "codex-local-proxy-suspension.json",
       codex_record(codex_config(), {{"version", 1},
                                     {"restoreOriginal", true},
                                     {"originalBaseUrl", "http://127.0.0.1:45237/v1"},
                                     {"directBaseUrl", "https://api.example.com/v1"}}),
       msg::kSuspensionLocalChanged},
      {"a direct address on an old proxy port", "codex-local-proxy-suspension.json",
       codex_record(codex_config(), {{"version", 1},
                                     {"restoreOriginal", true},
                                     {"originalBaseUrl", "http://127.0.0.1:45238/v1"},
                                     {"directBaseUrl", "http://127.0.0.1:45240/v1"}}),
       msg::kSuspensionDirectInvalid},
      {"an unknown field location", "codex-local-proxy-suspension.json",
       codex_record(codex_config(), {{"version", 3},
                                     {"restoreOriginal", true},
                                     {"originalBaseUrl", "http://127.0.0.1:45238/v1"},
                                     {"directBaseUrl", "https://api.example.com/v1"},
                                     {"fieldLocation", "elsewhere"}}),
       msg::kSuspensionFieldInvalid},
      {"an image record that wrote true", "compatible-image-gen.json",
       codex_record(codex_config(), {{"version", 1},
                                     {"writtenValue", true},
                                     {"previous", json::object{{"present", false}}}}),
       msg::kImageRecordInvalid},
      {"a version the record never had", "compatible-image-gen.json",
       codex_record(codex_config(), {{"version", 2}}), msg::kCodexLedgerMismatch},
  };
  for (const auto& c : cases) {
    put(codex_config(), config);
    put(root / c.file, c.record);
    EXPECT_EQ(start().last_error, c.message) << c.name;
    EXPECT_EQ(read_text(root / c.file), c.record) << c.name;
    EXPECT_EQ(read_text(codex_config()), config) << c.name;
    // Just one record may be present at a time, or the next row could report this row's refusal.
    fs::remove(root / c.file);
  }
}

}  // namespace
}  // namespace qv::migration

namespace qv::migration {
namespace {

// Helpers for the two records of the old direct mode. One lists single fields with their earlier
// and written values, the other holds whole file contents. Both lead to codex-direct.json, and
// Outcome captures everything left on disk so that two runs can be compared as a whole.
class LegacyCodexDirectProgram : public LegacyRecoveryProgram {
 protected:
  fs::path restore_record() const { return root / "codex-direct-restore.json"; }
  fs::path state_record() const { return root / "codex-direct-config-state.json"; }
  fs::path direct_ledger() const { return root / "codex-direct.json"; }

  // The field names are dotted paths into config.toml, such as model_providers.qel_vask.name, in
  // contrast to the client ledgers, which keep table and key apart.
  std::string restore_text(json::object fields) const {
    return core::write_json(
        json::object{{"version", 1}, {"configPath", codex_config().string()}, {"fields", std::move(fields)}});
  }
  // A null before means that the key did not exist, so going back removes it.
  static json::object change(json::value before, json::value written) {
    return json::object{{"before", std::move(before)}, {"written", std::move(written)}};
  }
  // What the old edition's direct mode wrote into config.toml, and its record of it.
  static constexpr std::string_view kWritten =
      "model = \"vendor-model\"\nmodel_provider = \"qel_vask\"\nmodel_context_window = 9007199254740991\n"
      "\n[model_providers.qel_vask]\nname = \"Vendor\"\nbase_url = \"https://vendor.example.com/v1\"\n";
  // Has to stay in step with kWritten: the five written values here are the five values in that
  // text. 9007199254740991 is 2^53 - 1, and the next integer up is refused in a later test.
  std::string restore_of_written() const {
    return restore_text({{"model", change("gpt-5", "vendor-model")},
                         {"model_provider", change("openai", "qel_vask")},
                         {"model_context_window", change(nullptr, 9007199254740991LL)},
                         {"model_providers.qel_vask.name", change(nullptr, "Vendor")},
                         {"model_providers.qel_vask.base_url", change(nullptr, "https://vendor.example.com/v1")}});
  }

  // The files the migration leaves, for comparing runs.
  struct Outcome {
    std::string config;
    std::string direct;
    std::vector<std::string> archives;
    bool records_left = false;
    bool operator==(const Outcome&) const = default;
  };
  // config.toml has to exist when this is called, while a missing codex-direct.json is recorded as
  // an empty string.
  Outcome outcome() const {
    return {read_text(codex_config()), fs::exists(direct_ledger()) ? read_text(direct_ledger()) : "", archives(),
            fs::exists(restore_record()) || fs::exists(state_record())};
  }
  // Returns the first match in name order, or an empty string when there is none. It is meant for
  // prefixes that have one archive.
  std::string archived(std::string_view prefix) const {
    for (const auto& name : archives()) {
      if (name.starts_with(prefix)) return read_text(root / name);
    }
    return {};
  }
};

// Runs the migration once without a break, then rebuilds on disk the states in which it could have
// stopped and starts again. Each of them has to end with the same files and the same archives as
// the first run.
TEST_F(LegacyCodexDirectProgram, EveryInterruptedStateEndsLikeAnUninterruptedRun) {
  // The first line of the written text is replaced, as if the user had chosen another model after
  // the old edition's edit.
  const std::string user_config =
      std::string(kWritten).replace(0, std::string("model = \"vendor-model\"").size(), "model = \"mine\"");
  put(codex_config(), user_config);
  put(restore_record(), restore_of_written());

  EXPECT_EQ(start().last_error, "");
  const Outcome finished = outcome();
  EXPECT_FALSE(finished.records_left);
  EXPECT_EQ(finished.config, user_config);
  auto ledger = core::parse_json(finished.direct);
  ASSERT_TRUE(ledger) << finished.direct;
  // The user's later model is the one to go back to; the rest is as before the edits.
  EXPECT_EQ(core::json_str(*ledger, "before"),
            "model = \"mine\"\nmodel_provider = \"openai\"\n\n[model_providers.qel_vask]\n");
  EXPECT_EQ(core::json_str(*ledger, "managed"), user_config);
  EXPECT_EQ(core::json_str(*ledger, "providerId"), "qel_vask");
  EXPECT_EQ(ledger->at("providerIds"), json::array{"qel_vask"});
  // Just one record was planted, yet there are two archives: on the way the field record is turned
  // into a whole-file record, and that is archived as well.
  ASSERT_EQ(finished.archives.size(), 2u);
  const std::string state_bytes = archived("legacy-recovery-codex-direct-config-state-");
  const std::string restore_bytes = archived("legacy-recovery-codex-direct-restore-");
  EXPECT_EQ(restore_bytes, restore_of_written());

  // A second start finds nothing to do.
  EXPECT_EQ(start().last_error, "");
  EXPECT_EQ(outcome(), finished);

  // Stopped after the whole-file record was written.
  fs::remove(direct_ledger());
  put(codex_config(), user_config);
  put(restore_record(), restore_bytes);
  put(state_record(), state_bytes);
  EXPECT_EQ(start().last_error, "");
  EXPECT_EQ(outcome(), finished);

  // Stopped after codex-direct.json was written.
  put(restore_record(), restore_bytes);
  EXPECT_EQ(start().last_error, "");
  EXPECT_EQ(outcome(), finished);
}

// Without a config.toml there is nothing to undo. The record is still archived before it goes, and
// no empty config.toml may be created on the way.
TEST_F(LegacyCodexDirectProgram, ARestoreRecordWithoutConfigIsArchivedAndRemoved) {
  put(restore_record(), restore_of_written());
  EXPECT_EQ(start().last_error, "");
  EXPECT_FALSE(fs::exists(restore_record()));
  EXPECT_FALSE(fs::exists(codex_config()));
  EXPECT_EQ(archived("legacy-recovery-codex-direct-restore-"), restore_of_written());
}

TEST_F(LegacyCodexDirectProgram, RefusalsKeepTheRecordsAndTheConfig) {
  const std::string config =
      "model = \"m\"\nmodel_provider = \"vendor\"\n\n[model_providers.vendor]\nbase_url = \"http://127.0.0.1:45236/v1\"\n";
  // A whole-file record whose written content equals the present config.toml, so the services
  // listed in it are the one thing that differs between rows.
  auto state_with = [&](json::array direct_providers) {
    return core::write_json(json::object{{"version", 1},
                                         {"configPath", codex_config().string()},
                                         {"originalExisted", true},
                                         {"originalContent", "model = \"m\"\n"},
                                         {"writtenContent", config},
                                         {"baselineWasManaged", false},
                                         {"directProviders", std::move(direct_providers)}});
  };
  // Two calls with different tokens give two services under the same provider id, between which
  // the migration cannot choose.
  auto vendor = [](std::string_view token) {
    return json::object{{"providerId", "vendor"},
                        {"baseUrl", "https://vendor.example.com/v1/"},
                        {"providerName", "Vendor"},
                        {"bearerToken", token}};
  };
  // Rows fill in just the files they need; an empty string means that the file is absent. The
  // numbers sit right outside what is accepted: 9007199254740992 is 2^53, one more than the value
  // migrated above, and 1.5 is no integer.
  const struct {
    const char* name;
    std::string restore;
    std::string state;
    std::string direct;
    std::string message;
  } cases[] = {
      {"an integer of 2^53", restore_text({{"model_context_window", change(nullptr, 9007199254740992LL)}}), "", "",
       msg::kRestoreFieldUnowned},
      {"a number with a fraction", restore_text({{"model_context_window", change(nullptr, 1.5)}}), "", "",
       msg::kRestoreFieldUnowned},
      {"a root route", restore_text({{"openai_base_url", change(nullptr, "https://x.example.com")}}), "", "",
       msg::kRestoreFieldUnowned},
      {"an unrelated codex-direct.json", restore_text({{"model", change("a", "b")}}), "",
       R"({"publicSourceSha256":"other"})", msg::kDirectLedgersBoth},
      {"two services for one id", "", state_with(json::array{vendor("sk-1"), vendor("sk-2")}), "",
       std::string(msg::kCodexPrefix) + "vendor" + msg::kProviderDirectAmbiguousTail},
      {"a local route with no service to go back to", "", state_with(json::array{}), "",
       std::string(msg::kCodexPrefix) + "vendor" + msg::kProviderNoDirectTail},
  };
  for (const auto& c : cases) {
    put(codex_config(), config);
    for (const auto& [path, text] : {std::pair{restore_record(), c.restore}, std::pair{state_record(), c.state},
                                     std::pair{direct_ledger(), c.direct}}) {
      // Removing a file that is not there is no error, so this also clears away what the row
      // before left behind.
      if (text.empty()) {
        fs::remove(path);
      } else {
        put(path, text);
      }
    }
    EXPECT_EQ(start().last_error, c.message) << c.name;
    EXPECT_EQ(read_text(codex_config()), config) << c.name;
    if (!c.restore.empty()) {
      EXPECT_EQ(read_text(restore_record()), c.restore) << c.name;
    }
    if (!c.state.empty()) {
      EXPECT_EQ(read_text(state_record()), c.state) << c.name;
    }
    // Also checks the rows that give no whole-file record: a refused field record must not leave a
    // converted one behind.
    EXPECT_EQ(fs::exists(state_record()), !c.state.empty()) << c.name;
  }
}

// The file still equals what the old edition wrote, and its provider leads to the old proxy. The
// service with the matching id supplies the address and the token, so the provider stays selected
// and goes straight to the service.
TEST_F(LegacyCodexDirectProgram, AWholeFileRecordPutsTheServiceBackForTheOldRoute) {
  const std::string config = "model = \"m\"\nmodel_provider = \"vendor\"\n\n[model_providers.vendor]\n"
                             "base_url = \"http://127.0.0.1:45236/v1\" # old route\nwire_api = \"responses\"\n";
  put(codex_config(), config);
  put(state_record(),
      core::write_json(json::object{
          {"version", 1},
          {"configPath", codex_config().string()},
          {"originalExisted", true},
          {"originalContent", "model = \"m\"\n"},
          {"writtenContent", config},
          {"baselineWasManaged", false},
          {"directProviders", json::array{json::object{{"providerId", "vendor"},
                                                       {"baseUrl", "https://vendor.example.com/v1/"},
                                                       {"bearerToken", "sk-vendor"}}}}}));

  EXPECT_EQ(start().last_error, "");
  // base_url is changed in place, without the final slash of the record and with its comment kept.
  // wire_api stays, and the missing keys are added at the end of the table. The record gives no
  // providerName, so the id "vendor" serves as the name.
  const std::string restored =
      "model = \"m\"\nmodel_provider = \"vendor\"\n\n[model_providers.vendor]\n"
      "base_url = \"https://vendor.example.com/v1\" # old route\nwire_api = \"responses\"\nname = \"vendor\"\n"
      "requires_openai_auth = false\nsupports_websockets = false\nexperimental_bearer_token = \"sk-vendor\"\n";
  EXPECT_EQ(read_text(codex_config()), restored);
  // A token was written into the file, so it becomes readable by its owner alone.
  EXPECT_EQ(test::mode_of(codex_config()), 0600u);
  auto ledger = core::parse_json(read_text(direct_ledger()));
  ASSERT_TRUE(ledger);
  // The ledger holds the text after the service was put back, not the text with the old route, so
  // it agrees with what is now on disk.
  EXPECT_EQ(core::json_str(*ledger, "managed"), restored);
  EXPECT_EQ(core::json_str(*ledger, "providerId"), "vendor");
  EXPECT_FALSE(fs::exists(state_record()));
}

}  // namespace
}  // namespace qv::migration
