// CC Switch's entries as import items: the entry mapping per app type, and the
// store itself, as a real SQLite database built here (or the older config.json)
// in a temporary folder that must look exactly the same after the read.

#include "migration/cc_switch_store.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/messages.hpp"
#include "migration/cc_switch_entry.hpp"
#include "migration/folder_snapshot.hpp"
#include "migration/item_checks.hpp"
#include "migration/messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::migration {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

json::value parse(std::string_view text) { return core::parse_json(text).value(); }

// Fixes what the cases do not vary: the name is E, which is why each expected result begins with
// it, and the ports are the known proxy ports, without any that a store would add.
ImportItem map(std::string_view app, std::string_view settings, std::string_view meta = "{}") {
  return map_cc_switch_entry(app, "E", parse(settings), parse(meta), json::object{{"row", 1}}, kKnownProxyPorts);
}

// Expected results list the name, the address, the protocol, the status and the message. An
// unsupported entry shows neither address nor protocol, even when its settings name an address.
TEST(CcSwitchEntry, MappingByAppType) {
  struct Case {
    std::string_view app;
    std::string_view settings;
    std::string_view meta;
    Seen expected;
  };
  // TOML inside JSON: the raw literal keeps the backslashes, and reading the JSON turns them into
  // the line breaks and quotes of the TOML. The table names DS_KEY, but the entry has no env to
  // hold it, so there is no key to import.
  const std::string kCodexEnvKey =
      R"({"config":"model_provider = \"ds\"\n[model_providers.ds]\nbase_url = \"https://api.deepseek.com\"\nenv_key = \"DS_KEY\"\n"})";
  // Some neighbours differ in one detail to show what decides. A cloud switch counts both as the
  // text 1 and as true. For Codex, wire_api chat becomes chat-completions, while an unknown grpc
  // is refused. For pi, sk-ABC_123 passes as a key because of its lower-case letters, and a text
  // starting with an exclamation mark is taken for a command. A plain baseUrl entry without a
  // package name is read as chat-completions.
  const Case cases[] = {
      // Entries that stand for a sign-in, whatever their settings.
      {"claude", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"k"}})", R"({"providerType":"claude_oauth"})",
       {"E", "", "", "unsupported", msg::kNeedsSubscriptionLogin}},
      {"codex", "{}", R"({"providerType":"github_copilot"})", {"E", "", "", "unsupported", msg::kNeedsSubscriptionLogin}},
      {"claude", "{}", R"({"authBinding":{"kind":"managed_account"}})",
       {"E", "", "", "unsupported", msg::kNeedsSubscriptionLogin}},
      {"claude", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"k"}})", R"({"localProxyRequestOverrides":{"x":1}})",
       {"E", "", "", "unsupported", msg::kRequestOverrides}},
      // Claude Code: its official address when only a key is given.
      {"claude", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"k"}})", "{}",
       {"E", "https://api.anthropic.com", "anthropic-messages", "new", ""}},
      {"claude-desktop", R"({"env":{"ANTHROPIC_API_KEY":"k","ANTHROPIC_BASE_URL":"https://x.example/v1"}})",
       R"({"apiFormat":"openai_chat"})", {"E", "https://x.example/v1", "chat-completions", "new", ""}},
      {"claude", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"k","CLAUDE_CODE_USE_BEDROCK":"1"}})", "{}",
       {"E", "", "", "unsupported", msg::kAuthModeUnsupported}},
      {"claude", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"k","CLAUDE_CODE_USE_VERTEX":true}})", "{}",
       {"E", "", "", "unsupported", msg::kAuthModeUnsupported}},
      {"claude", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"k"}})", R"({"apiFormat":"gemini"})",
       {"E", "", "", "unsupported", msg::kProtocolUnsupported}},
      {"claude", R"({"env":{}})", "{}", {"E", "", "", "unsupported", msg::kNeedsSubscriptionLogin}},
      // Codex: the key named by env_key must be in the entry's env.
      {"codex", kCodexEnvKey, "{}", {"E", "", "", "unsupported", msg::kKeyFromEnvironment}},
      {"codex", R"({"config":"[model_providers.openai]\nhttp_headers = { X = \"1\" }\n"})", "{}",
       {"E", "", "", "unsupported", msg::kCustomHeaders}},
      {"codex", R"({"config":"model = \"gpt\"\nwire_api = \"chat\"\n","auth":{"OPENAI_API_KEY":"k"}})", "{}",
       {"E", "https://api.openai.com/v1", "chat-completions", "new", ""}},
      {"codex", R"({"config":"wire_api = \"grpc\"\n","auth":{"OPENAI_API_KEY":"k"}})", "{}",
       {"E", "", "", "unsupported", msg::kProtocolUnsupported}},
      {"codex", R"({"config":"model = [\n"})", "{}", {"E", "", "", "unsupported", msg::kEntryTomlInvalid}},
      {"gemini", R"({"env":{"GEMINI_API_KEY":"k"}})", "{}", {"E", "", "", "unsupported", msg::kGeminiUnsupported}},
      // Grok Build's custom model table.
      {"grokbuild",
       R"({"config":"[models]\ndefault = \"mine\"\n[model.mine]\nbase_url = \"https://g.example/v1\"\napi_key = \"k\"\napi_backend = \"chat\"\nmodel = \"g-1\"\n"})",
       "{}", {"E", "https://g.example/v1", "chat-completions", "new", ""}},
      {"grokbuild", R"({"config":"[models]\ndefault = \"none\"\n"})", "{}",
       {"E", "", "", "unsupported", msg::kGrokModelMissing}},
      {"grokbuild", R"({"config":"[models]\ndefault = \"m\"\n[model.m]\nbase_url = \"https://g.example\"\n"})", "{}",
       {"E", "", "", "unsupported", msg::kGrokKeyMissing}},
      // Package-style entries: the protocol from the package, the key from options.
      {"opencode", R"({"npm":"@ai-sdk/openai","options":{"baseURL":"https://o.example/v1","apiKey":"k"}})", "{}",
       {"E", "https://o.example/v1", "responses", "new", ""}},
      {"opencode", R"({"npm":"@ai-sdk/anthropic","options":{"baseURL":"https://o.example","apiKey":"k"}})", "{}",
       {"E", "https://o.example", "anthropic-messages", "new", ""}},
      {"opencode", R"({"npm":"@ai-sdk/openai-compatible","options":{"baseURL":"https://o.example","apiKey":"k"}})",
       "{}", {"E", "https://o.example", "chat-completions", "new", ""}},
      {"opencode", R"({"npm":"@ai-sdk/google","options":{"baseURL":"https://o.example","apiKey":"k"}})", "{}",
       {"E", "", "", "unsupported", msg::kProtocolUnsupported}},
      // An all-capitals key names a variable for Pi, but may be a key for OpenCode.
      {"pi", R"({"baseUrl":"https://p.example","apiKey":"DEEPSEEK_API_KEY"})", "{}",
       {"E", "", "", "unsupported", msg::kKeyFromEnvOrCommand}},
      {"pi", R"({"baseUrl":"https://p.example","apiKey":"!pass show ds"})", "{}",
       {"E", "", "", "unsupported", msg::kKeyFromEnvOrCommand}},
      {"pi", R"({"baseUrl":"https://p.example","apiKey":"sk-ABC_123"})", "{}",
       {"E", "https://p.example", "chat-completions", "new", ""}},
      {"opencode", R"({"baseUrl":"https://p.example","apiKey":"DEEPSEEK_API_KEY"})", "{}",
       {"E", "https://p.example", "chat-completions", "new", ""}},
      {"pi", R"({"baseUrl":"https://p.example","apiKey":"k","headers":{"X-A":"1"}})", "{}",
       {"E", "", "", "unsupported", msg::kCustomHeaders}},
      {"hermes", R"({"baseUrl":"https://p.example","apiKey":"k","disabled":true})", "{}",
       {"E", "https://p.example", "chat-completions", "paused", msg::kPausedInSource}},
      {"aider", R"({"baseUrl":"https://p.example","apiKey":"k"})", "{}",
       {"E", "", "", "unsupported", msg::kClientFormatUnsupported}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + std::string(c.settings));
    EXPECT_EQ(seen(map(c.app, c.settings, c.meta)), c.expected);
  }
}

TEST(CcSwitchEntry, CarriesModelsAndKeys) {
  ImportItem claude = map("claude",
                          R"({"models":["z"],"env":{"ANTHROPIC_AUTH_TOKEN":"k","ANTHROPIC_MODEL":"s-1",)"
                          R"("ANTHROPIC_SMALL_FAST_MODEL":"h-1","ANTHROPIC_DEFAULT_OPUS_MODEL":"o-1"}})");
  ASSERT_TRUE(claude.candidate);
  // The entry's own list and the models named in env come out as one sorted list, so z from models
  // ends up last.
  EXPECT_EQ(claude.models, (std::vector<std::string>{"h-1", "o-1", "s-1", "z"}));
  // ANTHROPIC_MODEL fills sonnet and the small fast model fills haiku; a family the entry does not
  // name stays as an empty text, as fable does here.
  EXPECT_EQ(claude.candidate->claude_models,
            (json::object{{"fable", ""}, {"opus", "o-1"}, {"sonnet", "s-1"}, {"haiku", "h-1"}}));

  // The counterpart of kCodexEnvKey: here env does hold DS_KEY, so its value becomes the key. The
  // slash at the end of the address is dropped, and without a wire_api the protocol is responses.
  ImportItem codex = map("codex",
                         R"({"env":{"DS_KEY":"sk-env"},"config":"model = \"ds-chat\"\nmodel_context_window = 64000\n)"
                         R"(model_provider = \"ds\"\n[model_providers.ds]\nbase_url = \"https://api.deepseek.com/\"\n)"
                         R"(env_key = \"DS_KEY\"\n"})");
  ASSERT_TRUE(codex.candidate);
  EXPECT_EQ(seen(codex), (Seen{"E", "https://api.deepseek.com", "responses", "new", ""}));
  EXPECT_EQ(codex.candidate->bearer_token, "sk-env");
  EXPECT_EQ(codex.candidate->codex_model, "ds-chat");
  EXPECT_EQ(codex.candidate->codex_context_window, 64000u);
  EXPECT_EQ(codex.models, std::vector<std::string>{"ds-chat"});
  expect_secret_kept_out({claude, codex}, "sk-env");
}

// A CC Switch database as CC Switch keeps it: providers (with or without meta)
// and the local proxy's configuration.
struct Row {
  std::string id;
  std::string app;
  std::string name;
  std::string settings;
  std::string meta = "{}";
};

// Returns void because gtest's ASSERT macros need it. A failure leaves only this function, so the
// caller runs on and the test is marked as failed.
void run_sql(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

// Creates the tables, so the path must not hold such a database yet. Without with_meta, the table
// has four columns and each row's meta is ignored.
void write_database(const fs::path& path, const std::vector<Row>& rows, bool with_meta = true,
                    std::string_view journal_mode = "DELETE") {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Set before the tables are created. WAL is recorded in the file itself, so a later reader meets
  // the database in that mode.
  run_sql(db, "PRAGMA journal_mode=" + std::string(journal_mode));
  run_sql(db, std::string("CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, settings_config TEXT") +
                  (with_meta ? ", meta TEXT)" : ")"));
  // A column without a type stores each value as it is given, so numbers and text can stand side
  // by side.
  run_sql(db, "CREATE TABLE proxy_config (listen_port)");
  // One usable port, once repeated, next to a text and 70000, which is above the highest port,
  // 65535; the reader has to get past all of them.
  run_sql(db, "INSERT INTO proxy_config VALUES (9100), ('not a port'), (70000), (9100)");
  run_sql(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  const char* sql = with_meta ? "INSERT INTO providers VALUES (?,?,?,?,?)" : "INSERT INTO providers VALUES (?,?,?,?)";
  ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &insert, nullptr), SQLITE_OK);
  for (const Row& row : rows) {
    int column = 1;
    for (const std::string* text : {&row.id, &row.app, &row.name, &row.settings, &row.meta}) {
      // Parameters count from 1, so the fifth is meta, which the older table has no place for.
      if (column == 5 && !with_meta) break;
      sqlite3_bind_text(insert, column++, text->c_str(), -1, SQLITE_TRANSIENT);
    }
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    // A statement that has run must be reset before new values can be bound for the next row.
    sqlite3_reset(insert);
  }
  // sqlite3_close refuses with SQLITE_BUSY while a statement is still open.
  sqlite3_finalize(insert);
  run_sql(db, "COMMIT");
  // Closing the last connection also moves a write-ahead log into the main file and deletes it, so
  // a database made in WAL mode starts out without companions.
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

Row claude_row(std::string id, std::string base, std::string key = "sk-secret-1") {
  return Row{id, "claude", "Claude " + id,
             R"({"env":{"ANTHROPIC_BASE_URL":")" + base + R"(","ANTHROPIC_AUTH_TOKEN":")" + key + R"("}})"};
}

TEST(CcSwitchStore, DatabaseIsReadWithoutATrace) {
  test::TempDir dir;
  const fs::path db = dir / "cc-switch.db";
  // Stored out of order, with the id a used by two app types. One row has settings that do not
  // parse and another has metadata that is an array; each must turn into an unsupported item of
  // its own and not fail the whole read.
  write_database(db, {
                         claude_row("b", "https://b.example"),
                         Row{"a", "codex", "Broken", "{not json"},
                         claude_row("c", "http://127.0.0.1:9100"),
                         Row{"d", "claude", "Meta", R"({"env":{}})", "[1]"},
                         Row{"a", "opencode", "OC", R"({"npm":"@ai-sdk/openai","options":{"baseURL":"https://o.example","apiKey":"sk-secret-2"}})"},
                     });
  const auto before = snapshot(dir.path());

  auto items = read_cc_switch_store(db);
  ASSERT_TRUE(items) << items.error();
  // Ordered by app type, then id; the proxy's own port (9100) counts as a local proxy.
  EXPECT_EQ(seen(*items), (std::vector<Seen>{
                              {"Claude b", "https://b.example", "anthropic-messages", "new", ""},
                              {"Claude c", "", "", "unsupported", msg::kLocalProxy},
                              {"Meta", "", "", "unsupported", msg::kEntryJsonInvalid},
                              {"Broken", "", "", "unsupported", msg::kEntryJsonInvalid},
                              {"OC", "https://o.example", "responses", "new", ""},
                          }));
  expect_secret_kept_out(*items, "sk-secret");
  EXPECT_EQ(snapshot(dir.path()), before);

  // The same rows again give the same fingerprints; a changed key changes its item's.
  auto again = read_cc_switch_store(db);
  ASSERT_TRUE(again);
  for (std::size_t i = 0; i < items->size(); ++i) EXPECT_EQ((*again)[i].fingerprint, (*items)[i].fingerprint);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  // Row c holds the same default key, so the condition on the id keeps the change to one row.
  run_sql(writer, "UPDATE providers SET settings_config = replace(settings_config, 'sk-secret-1', 'sk-other') "
                  "WHERE id = 'b'");
  sqlite3_close(writer);
  auto rekeyed = read_cc_switch_store(db);
  ASSERT_TRUE(rekeyed);
  EXPECT_NE((*rekeyed)[0].fingerprint, (*items)[0].fingerprint);
  EXPECT_EQ((*rekeyed)[4].fingerprint, (*items)[4].fingerprint);
}

TEST(CcSwitchStore, OlderSchemasAndLimits) {
  test::TempDir dir;
  // No meta column: every row reads with empty metadata.
  const fs::path no_meta = dir / "no-meta.sqlite3";
  write_database(no_meta, {claude_row("a", "https://a.example")}, false);
  auto items = read_cc_switch_store(no_meta);
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(seen(*items), (std::vector<Seen>{{"Claude a", "https://a.example", "anthropic-messages", "new", ""}}));

  // A database that CC Switch left in WAL mode is read without its companions appearing.
  const fs::path wal_mode = dir / "wal" / "cc-switch.db";
  fs::create_directories(wal_mode.parent_path());
  write_database(wal_mode, {claude_row("a", "https://a.example")}, true, "WAL");
  // SQLite normally creates -wal and -shm files beside such a database even to read it, which the
  // second snapshot would show.
  const auto wal_before = snapshot(wal_mode.parent_path());
  auto wal_items = read_cc_switch_store(wal_mode);
  ASSERT_TRUE(wal_items) << wal_items.error();
  EXPECT_EQ(wal_items->size(), 1u);
  EXPECT_EQ(snapshot(wal_mode.parent_path()), wal_before);

  std::vector<Row> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back(claude_row("r" + std::to_string(10000 + i), "https://a.example"));
  const fs::path full = dir / "full.db";
  write_database(full, rows);
  // Exactly 1000 entries are still read; the row added next makes 1001, and then the whole store
  // is refused instead of cut short.
  auto thousand = read_cc_switch_store(full);
  ASSERT_TRUE(thousand) << thousand.error();
  EXPECT_EQ(thousand->size(), 1000u);
  rows.push_back(claude_row("z", "https://a.example"));
  const fs::path over = dir / "over.db";
  write_database(over, rows);
  EXPECT_EQ(error_of(read_cc_switch_store(over)), msg::kTooManyItems);

  const fs::path other = dir / "other.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
  run_sql(db, "CREATE TABLE unrelated (x)");
  sqlite3_close(db);
  EXPECT_EQ(error_of(read_cc_switch_store(other)), msg::kCcSwitchSchemaUnsupported);
}

TEST(CcSwitchStore, SizeCapAndFilesThatAreNoDatabase) {
  test::TempDir dir;
  const fs::path db = dir / "cc-switch.db";
  write_database(db, {claude_row("a", "https://a.example")});
  // Padded with a hole up to exactly the cap: still read; one byte more is refused.
  fs::resize_file(db, kCcSwitchDatabaseCap);
  auto at_cap = read_cc_switch_store(db);
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->size(), 1u);
  fs::resize_file(db, kCcSwitchDatabaseCap + 1);
  EXPECT_EQ(error_of(read_cc_switch_store(db)), msg::kCcSwitchDatabaseTooLarge);
  fs::resize_file(db, 0);

  // A link or a FIFO in the database's place is refused without being opened:
  // SQLite would follow the one and block on the other.
  const fs::path real = dir / "real.db";
  write_database(real, {claude_row("a", "https://a.example")});
  fs::create_symlink(real, dir / "link.db");
  EXPECT_EQ(error_of(read_cc_switch_store(dir / "link.db")), msg::kCcSwitchDatabaseUnreadable);
  ASSERT_EQ(::mkfifo((dir / "fifo.db").c_str(), 0600), 0);
  EXPECT_EQ(error_of(read_cc_switch_store(dir / "fifo.db")), msg::kCcSwitchDatabaseUnreadable);
  EXPECT_EQ(error_of(read_cc_switch_store(dir / "missing.db")), msg::kCcSwitchDatabaseUnreadable);
  // An ordinary file passes the checks that stop a link or a FIFO, so it ends in another message,
  // the same kCcSwitchBusy that a pending write-ahead log gives.
  test::write_text(dir / "text.db", "not a database, just text of some length to fill a page");
  EXPECT_EQ(error_of(read_cc_switch_store(dir / "text.db")), msg::kCcSwitchBusy);
}

// A writer that is killed inside a transaction leaves a hot journal: the
// database's pages before the change, which only a writer may roll back.
TEST(CcSwitchStore, UnfinishedWritesAreReportedAndLeftAlone) {
  test::TempDir dir;
  const fs::path db = dir / "cc-switch.db";
  write_database(db, {claude_row("a", "https://a.example"), claude_row("b", "https://b.example")});
  // The child reports through this pipe once its change is made; killing it sooner could leave no
  // journal to find.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child opens its own connection, as an SQLite connection must not be carried across a fork;
  // write_database has closed its own by now.
  const pid_t writer = ::fork();
  // The child must not return into the test runner: it sleeps in pause until it is killed, and
  // _exit would end it without running the parent's exit handlers.
  if (writer == 0) {
    sqlite3* child_db = nullptr;
    const bool opened = sqlite3_open(db.c_str(), &child_db) == SQLITE_OK;
    // There is no COMMIT, so the transaction stays open and the rollback journal stays on disk.
    // IMMEDIATE takes the write lock at the start.
    const bool changed = opened && sqlite3_exec(child_db,
                                                "PRAGMA journal_mode=DELETE; BEGIN IMMEDIATE; "
                                                "UPDATE providers SET name = name || ' changed';",
                                                nullptr, nullptr, nullptr) == SQLITE_OK;
    const char state = changed ? 'y' : 'n';
    (void)!::write(ready[1], &state, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char state = 0;
  // Blocks until the child has written. The parent's own write end is closed first, so a child
  // that dies early ends the read with 0 instead of leaving it waiting.
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(state, 'y');
  // SIGKILL cannot be caught, so SQLite gets no chance to roll back or to delete the journal.
  ASSERT_EQ(::kill(writer, SIGKILL), 0);
  int status = 0;
  // Once the child is reaped, it is gone and its file locks with it, so the refusal below cannot
  // come from a lock.
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(fs::exists(dir / "cc-switch.db-journal"));

  // Opening the database in the usual way would roll the journal back and delete it; the equal
  // snapshots show that the read did neither.
  const auto before = snapshot(dir.path());
  EXPECT_EQ(error_of(read_cc_switch_store(db)), msg::kCcSwitchHotJournal);
  EXPECT_EQ(snapshot(dir.path()), before);

  // A journal that SQLite kept with its header zeroed is a finished transaction.
  fs::remove(dir / "cc-switch.db-journal");
  test::write_text(dir / "cc-switch.db-journal", std::string(512, '\0'));
  auto items = read_cc_switch_store(db);
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(items->size(), 2u);

  // A write-ahead log with content holds changes the main file does not have yet.
  fs::remove(dir / "cc-switch.db-journal");
  // A single byte is no valid log, so the refusal rests on the file having content at all.
  test::write_text(dir / "cc-switch.db-wal", "x");
  const auto with_wal = snapshot(dir.path());
  EXPECT_EQ(error_of(read_cc_switch_store(db)), msg::kCcSwitchBusy);
  EXPECT_EQ(snapshot(dir.path()), with_wal);
}

TEST(CcSwitchStore, OlderConfigJson) {
  test::TempDir dir;
  const fs::path config = dir / "config.json";
  // The apps and ids stand in reverse here, yet the items come out sorted by both, as from the
  // database. The settings object has no providers and yields no item. Port 15721 counts as a
  // local proxy although there is no proxy_config table to name it.
  test::write_text(config, R"({
    "opencode": {"providers": {"y": {"name": "Y", "settingsConfig": {"baseUrl": "https://y.example", "apiKey": "k"}}}},
    "claude": {"providers": {
      "b": {"name": "B", "settingsConfig": {"env": {"ANTHROPIC_AUTH_TOKEN": "k", "ANTHROPIC_BASE_URL": "https://b.example"}}},
      "a": {"name": "A", "settingsConfig": {"env": {"ANTHROPIC_AUTH_TOKEN": "k", "ANTHROPIC_BASE_URL": "http://localhost:15721"}}}}},
    "settings": {"language": "zh"}
  })");
  auto items = read_cc_switch_store(config);
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(seen(*items), (std::vector<Seen>{
                              {"A", "", "", "unsupported", msg::kLocalProxy},
                              {"B", "https://b.example", "anthropic-messages", "new", ""},
                              {"Y", "https://y.example", "chat-completions", "new", ""},
                          }));

  test::write_text(config, "[]");
  EXPECT_EQ(error_of(read_cc_switch_store(config)), msg::kCcSwitchConfigUnsupported);
  test::write_text(config, "{");
  EXPECT_EQ(error_of(read_cc_switch_store(config)), core::msg::kImportJsonInvalid);
  json::object many;
  // p0 to p1000 make 1001 entries, one over the limit. They have a name and nothing else, which
  // does not spare them from the count.
  for (int i = 0; i < 1001; ++i) many["p" + std::to_string(i)] = json::object{{"name", "n"}};
  test::write_text(config, core::write_json(json::object{{"claude", json::object{{"providers", many}}}}));
  EXPECT_EQ(error_of(read_cc_switch_store(config)), msg::kTooManyItems);
}

}  // namespace
}  // namespace qv::migration
