/*
 * Runs move_codex_history on a made-up client home and checks what it changes and what it leaves
 * alone. A migration sets the provider in the first line of session files and in the rows of state
 * databases to qel_vask, after noting the old values in a ledger and copying the originals into a
 * separate data folder. A restore works from that ledger and deletes it once nothing is left to
 * do. Snapshots of bytes, inodes and times show whether the home was touched, while hooks, child
 * processes and open transactions play a client that is busy with its files. The last test goes
 * through unify_codex_history and reads the saved settings.
 */
#include "traces/codex_history.hpp"

#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "core/vorna.hpp"
#include "support/file_holder.hpp"
#include "support/temp_dir.hpp"
#include "traces/messages.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using core::HistoryMove;
using test::read_text;
using test::write_text;

// Without a provider the key is left out entirely, which a restore has to reproduce. The path in
// cwd has non-ASCII characters, so a rewrite has to keep those intact too.
std::string meta_line(std::optional<std::string_view> provider, std::string_view id = "thread-1") {
  json::object payload{{"cwd", "/work/项目"}, {"id", id}};
  if (provider) payload["model_provider"] = *provider;
  return core::write_json(json::object{{"payload", payload}, {"type", "session_meta"}}) + "\n";
}

// What follows the first line is the client's business and must come through byte for byte.
constexpr std::string_view kRest =
    "{\"type\":\"response_item\",\"payload\":{\"text\":\"héllo\"}}\n"
    "not json at all \t\r\n"
    "{\"type\":\"event_msg\"}\n";

std::string first_line_of(const fs::path& file) {
  const std::string text = read_text(file);
  // The newline is included. If there is none, find returns npos, adding 1 wraps to 0 and the
  // result is empty, so an unfinished line never passes for a whole one.
  return text.substr(0, text.find('\n') + 1);
}

// Gives nullopt both for a line that does not parse and for one without a provider, so a test that
// expects nullopt should also compare the bytes.
std::optional<std::string> provider_in(const fs::path& file) {
  auto parsed = core::parse_json(first_line_of(file));
  if (!parsed) return std::nullopt;
  auto provider = core::as_string(core::at_path(*parsed, {"payload", "model_provider"}));
  return provider ? std::optional<std::string>(*provider) : std::nullopt;
}

// Equal states mean that a file was not even rewritten with the same content: a replacement shows
// in the inode, and a write in place or a change of mode shows in the change time.
struct EntryState {
  std::string bytes;
  ino_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  mode_t mode = 0;
  bool operator==(const EntryState&) const = default;
};

// GoogleTest finds this by its name and argument type when a comparison fails. It prints the size
// in place of the bytes, and sets the stream back to decimal after the octal mode.
void PrintTo(const EntryState& state, std::ostream* out) {
  *out << "{" << state.bytes.size() << " bytes, inode " << state.inode << ", modified " << state.modified_ns
       << ", changed " << state.changed_ns << ", mode " << std::oct << state.mode << std::dec << "}";
}

// Every entry under a folder as the client would see it: bytes, inode, times and mode.
std::map<std::string, EntryState> snapshot(const fs::path& root) {
  std::map<std::string, EntryState> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat describes a link itself and not its target, so swapping a file for a link shows up as
    // a different entry.
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EntryState state;
    if (S_ISREG(st.st_mode)) state.bytes = read_text(entry.path());
    state.inode = st.st_ino;
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2,000,000,005.
    state.modified_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    state.changed_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
    state.mode = st.st_mode;
    out[entry.path().string()] = state;
  }
  return out;
}

std::map<std::string, EntryState> files_only(std::map<std::string, EntryState> entries) {
  // Creating and removing a temporary file changes the times of its folder even if every file
  // stays the same, so folders are left out where that is expected.
  std::erase_if(entries, [](const auto& entry) { return S_ISDIR(entry.second.mode); });
  return entries;
}

void run_sql(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
}

// Owns one database handle for the length of a scope. Tests use it to build databases and also to
// hold a transaction open while a move runs.
struct Connection {
  explicit Connection(const fs::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    // Waits up to two seconds for a lock before giving up, so that a short overlap does not fail a
    // test.
    sqlite3_busy_timeout(db, 2000);
  }
  ~Connection() { sqlite3_close_v2(db); }
  // A copy would close the same handle a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* db = nullptr;
};

using Rows = std::map<std::string, std::optional<std::string>>;

// The connection is opened for writing and may create files beside a WAL database, so snapshots
// that must match should not have this call between them.
Rows rows_of(const fs::path& database) {
  Connection connection(database);
  Rows rows;
  sqlite3_stmt* query = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(connection.db, "SELECT id, model_provider FROM threads", -1, &query, nullptr),
            SQLITE_OK);
  while (sqlite3_step(query) == SQLITE_ROW) {
    // SQLite returns a null pointer for NULL, kept here as nullopt. The text is only valid until
    // the next step, hence the copy into a string.
    const auto* provider = reinterpret_cast<const char*>(sqlite3_column_text(query, 1));
    rows[reinterpret_cast<const char*>(sqlite3_column_text(query, 0))] =
        provider ? std::optional<std::string>(provider) : std::nullopt;
  }
  // Comes before the Connection goes out of scope, because an unfinished statement would keep the
  // database open past the close.
  sqlite3_finalize(query);
  return rows;
}

// Keeps the client's home and the program's own data folder apart, so that a test can require one
// to stay unchanged while the other gains a ledger and backups.
class CodexHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = temp_ / "data";
    home_ = temp_ / "codex";
    fs::create_directories(data_);
    fs::create_directories(home_);
    places_ = CodexHistoryPlaces{data_, home_};
  }

  fs::path session(const std::string& relative, const std::string& first_line, std::string_view rest = kRest) {
    const fs::path file = home_ / relative;
    fs::create_directories(file.parent_path());
    write_text(file, first_line + std::string(rest));
    // Sets mode 0640, which differs from the 0600 expected of backups, so a rewrite that gave the
    // file the mode of a private copy would be noticed.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    return file;
  }

  // A state database as the client keeps it, with a "threads" row per entry.
  fs::path database(const std::string& name, const Rows& rows, bool wal = true) {
    const fs::path path = home_ / name;
    Connection connection(path);
    // Must run before the table is created so that all the content is written in that mode.
    // Without it SQLite keeps its rollback journal, where a reader can block a commit.
    if (wal) run_sql(connection.db, "PRAGMA journal_mode=WAL");
    run_sql(connection.db, "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, model_provider TEXT)");
    for (const auto& [id, provider] : rows) {
      // Ids and providers are pasted into the statement as they are, so they must not contain a
      // single quote. A nullopt becomes SQL NULL.
      run_sql(connection.db, "INSERT INTO threads VALUES ('" + id + "', '/x', " +
                                 (provider ? "'" + *provider + "'" : std::string("NULL")) + ")");
    }
    return path;
  }

  // Runs a move that is expected to succeed. A failure is recorded and gives all-zero counters, so
  // the caller's comparison may fail as well; pending_ then keeps its earlier value.
  HistoryCounters run(HistoryMove move, const CodexHistoryHooksForTest& hooks = {}) {
    auto outcome = move_codex_history(places_, move, hooks);
    // The error is only read if the check fails, because the streamed part is not evaluated
    // otherwise.
    EXPECT_TRUE(outcome) << outcome.error();
    if (outcome) pending_ = outcome->restore_pending;
    return outcome ? outcome->counters : HistoryCounters{};
  }

  json::value ledger() const {
    auto parsed = core::parse_json(read_text(data_ / "history-ledger.json"));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : json::value();
  }

  // The order of a directory listing is not defined, so indexing the result makes sense only after
  // checking that it has one element.
  std::vector<fs::path> database_backups() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(data_)) {
      if (entry.path().filename().string().starts_with("history-db-backup-")) out.push_back(entry.path());
    }
    return out;
  }

  test::TempDir temp_;
  fs::path data_;
  fs::path home_;
  CodexHistoryPlaces places_;
  bool pending_ = false;
};

// Positional shorthand: counters(0, 0, 1, 0, 1, 0) means one file restored and one file left
// behind, with no rows or databases involved.
HistoryCounters counters(std::uint64_t migrated_files, std::uint64_t migrated_rows, std::uint64_t restored_files,
                         std::uint64_t restored_rows, std::uint64_t skipped_files, std::uint64_t skipped_dbs) {
  return HistoryCounters{migrated_files, migrated_rows, restored_files, restored_rows, skipped_files, skipped_dbs};
}

// The hook gets the path of the session file being handled. A change made at this point must make
// the run leave the file and count it as skipped.
CodexHistoryHooksForTest after_read(std::function<void(const fs::path&)> hook) {
  CodexHistoryHooksForTest hooks;
  hooks.after_first_read = std::move(hook);
  return hooks;
}

// As above, but for the later moment in the rewrite, when a late append by the client still has to
// be noticed.
CodexHistoryHooksForTest before_check(std::function<void(const fs::path&)> hook) {
  CodexHistoryHooksForTest hooks;
  hooks.before_final_check = std::move(hook);
  return hooks;
}

TEST_F(CodexHistoryTest, MigratesEverythingToTheProgramAndRestoresExactlyWhatWasThere) {
  const std::string openai_line = meta_line("openai", "a");
  const std::string bare_line = meta_line(std::nullopt, "b");
  // Already on the target, so it is neither counted nor recorded, and the restore leaves it there
  // too.
  const std::string unified_line = meta_line("qel_vask", "c");
  const fs::path openai = session("sessions/2026/12/14/rollout-a.jsonl", openai_line);
  const fs::path bare = session("archived_sessions/rollout-b.jsonl", bare_line);
  const fs::path unified = session("sessions/rollout-c.jsonl", unified_line);
  const fs::path state = database("state_5.sqlite", {{"t1", "openai"}, {"t2", "anthropic"}, {"t3", "qel_vask"}});
  const std::string openai_before = read_text(openai);
  const std::string bare_before = read_text(bare);

  // Two of three files and two of three rows move; those already on qel_vask are not counted.
  EXPECT_EQ(run(HistoryMove::migrate), counters(2, 2, 0, 0, 0, 0));
  for (const auto& file : {openai, bare, unified}) {
    EXPECT_EQ(provider_in(file), "qel_vask") << file;
    // One of the lines that follow is no JSON and ends in a carriage return and newline, so
    // parsing and writing them again would be caught here.
    EXPECT_EQ(read_text(file).substr(first_line_of(file).size()), kRest) << file;
    EXPECT_EQ(test::mode_of(file), 0640u) << file;
  }
  EXPECT_EQ(read_text(unified), unified_line + std::string(kRest));
  EXPECT_EQ(rows_of(state), (Rows{{"t1", "qel_vask"}, {"t2", "qel_vask"}, {"t3", "qel_vask"}}));

  // Files are keyed by their path relative to the home and keep the whole old first line. Rows are
  // keyed by database name and id, as in state_5.sqlite:t1, and keep just the provider.
  const json::value recorded = ledger();
  EXPECT_EQ(core::json_str(recorded, "target"), "qel_vask");
  EXPECT_EQ(core::write_json(core::member_or_null(recorded, "files")),
            core::write_json(json::object{{"archived_sessions/rollout-b.jsonl", json::object{{"line", bare_line}}},
                                          {"sessions/2026/12/14/rollout-a.jsonl", json::object{{"line", openai_line}}}}));
  EXPECT_EQ(core::write_json(core::member_or_null(recorded, "rows")),
            core::write_json(json::object{{"state_5.sqlite:t1", "openai"}, {"state_5.sqlite:t2", "anthropic"}}));
  EXPECT_EQ(test::mode_of(data_ / "history-ledger.json"), 0600u);
  const fs::path copies = data_ / "history-jsonl-backup";
  EXPECT_EQ(test::mode_of(copies), 0700u);
  // The copy is named by the hash of the relative path, so files from nested folders can lie side
  // by side in one folder.
  const fs::path openai_copy = copies / (core::sha256_hex("sessions/2026/12/14/rollout-a.jsonl") + ".jsonl");
  EXPECT_EQ(read_text(openai_copy), openai_before);
  EXPECT_EQ(read_text(copies / (core::sha256_hex("archived_sessions/rollout-b.jsonl") + ".jsonl")), bare_before);
  EXPECT_EQ(test::mode_of(openai_copy), 0600u);
  ASSERT_EQ(database_backups().size(), 1u);
  EXPECT_EQ(test::mode_of(database_backups()[0]), 0600u);
  EXPECT_EQ(rows_of(database_backups()[0]), (Rows{{"t1", "openai"}, {"t2", "anthropic"}, {"t3", "qel_vask"}}));

  // Nothing left to move: the client's home stays exactly as it was, and no copy is taken again.
  const auto home_before = snapshot(home_);
  const auto copies_before = snapshot(copies);
  EXPECT_EQ(run(HistoryMove::migrate), counters(0, 0, 0, 0, 0, 0));
  EXPECT_EQ(snapshot(home_), home_before);
  EXPECT_EQ(snapshot(copies), copies_before);
  // A database backup is taken on this second run as well, although no row moves; it is the
  // session copies that are not repeated.
  EXPECT_EQ(database_backups().size(), 2u);

  EXPECT_EQ(run(HistoryMove::restore), counters(0, 0, 2, 2, 0, 0));
  EXPECT_FALSE(pending_);
  EXPECT_EQ(read_text(openai), openai_before);
  EXPECT_EQ(read_text(bare), bare_before);
  // The key is absent again, and not present with an empty value.
  EXPECT_EQ(provider_in(bare), std::nullopt);
  EXPECT_EQ(read_text(unified), unified_line + std::string(kRest));
  EXPECT_EQ(rows_of(state), (Rows{{"t1", "openai"}, {"t2", "anthropic"}, {"t3", "qel_vask"}}));
  // With nothing left to restore the ledger goes, while the copies stay.
  EXPECT_FALSE(fs::exists(data_ / "history-ledger.json"));
  EXPECT_TRUE(fs::exists(openai_copy));
}

TEST_F(CodexHistoryTest, KeepsTheValueFromBeforeTheFirstMigration) {
  // "azure" is the value that has to survive: the ledger entry from the first migration must not
  // be replaced by the second.
  const fs::path file = session("sessions/rollout.jsonl", meta_line("azure"));
  const fs::path copy = data_ / "history-jsonl-backup" / (core::sha256_hex("sessions/rollout.jsonl") + ".jsonl");
  EXPECT_EQ(run(HistoryMove::migrate), counters(1, 0, 0, 0, 0, 0));
  const auto copy_before = snapshot(copy.parent_path());

  // The client filed the session under another provider meanwhile.
  write_text(file, meta_line("openai") + std::string(kRest));
  // Counted as a migrated file again because the provider had changed, yet neither the recorded
  // line nor the copy is renewed.
  EXPECT_EQ(run(HistoryMove::migrate), counters(1, 0, 0, 0, 0, 0));
  EXPECT_EQ(provider_in(file), "qel_vask");
  EXPECT_EQ(snapshot(copy.parent_path()), copy_before);

  EXPECT_EQ(run(HistoryMove::restore), counters(0, 0, 1, 0, 0, 0));
  EXPECT_EQ(provider_in(file), "azure");
}

// Each case is one session file the client is busy with, or that is not what the
// run reads it to be; all of them must be left exactly as the client has them.
TEST_F(CodexHistoryTest, LeavesEverySessionFileTheClientIsBusyWith) {
  struct Case {
    std::string name;
    // 0 for a file that is passed over before any rewrite is tried, 1 for one that the run takes
    // on and then has to give up.
    std::uint64_t skipped;
    std::function<void(const fs::path& file)> before;  // while the run has not started
    CodexHistoryHooksForTest hooks;
  };
  // Lies beside the home and not in it, so a run that followed the link would change a file it has
  // no business with.
  const fs::path outside = temp_ / "outside.jsonl";
  const std::string original = meta_line("openai") + std::string(kRest);
  const std::vector<Case> cases{
      {"a link in the sessions folder", 0,
       [&](const fs::path& file) {
         fs::remove(file);
         write_text(outside, original);
         fs::create_symlink(outside, file);
       },
       {}},
      {"a file swapped for a link before the rewrite", 1, {},
       after_read([&](const fs::path& file) {
         fs::rename(file, outside);
         fs::create_symlink(outside, file);
       })},
      {"a file appended during the rewrite", 1, {},
       before_check([](const fs::path& file) { write_text(file, read_text(file) + "{\"late\":1}\n"); })},
      {"a first line changed since it was read", 1, {},
       after_read([](const fs::path& file) { write_text(file, meta_line("other") + std::string(kRest)); })},
      {"an unfinished first line", 0, [](const fs::path& file) { write_text(file, meta_line("openai").substr(0, 20)); },
       {}},
      {"a first line that is not a session record", 0,
       [](const fs::path& file) { write_text(file, "{\"type\":\"turn\"}\n" + std::string(kRest)); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    // The ledger and the copies go too; an entry from the previous case would otherwise count as
    // the first recorded value of this one.
    fs::remove_all(data_);
    fs::remove(outside);
    fs::create_directories(data_);
    const fs::path file = session("sessions/rollout.jsonl", meta_line("openai"));
    // Cases that act through a hook leave this empty, and calling an empty std::function throws.
    if (c.before) c.before(file);
    std::optional<std::map<std::string, EntryState>> expected;
    CodexHistoryHooksForTest hooks = c.hooks;
    // What the client made of the file is what must remain once the run has passed.
    auto remember = [&](const std::function<void(const fs::path&)>& hook) {
      // The hook is captured by value on purpose. The parameter refers to the very member that the
      // result is assigned to, so a captured reference would lead the wrapper back to itself
      // instead of to the original.
      return std::function<void(const fs::path&)>([&, hook](const fs::path& f) {
        hook(f);
        // The rewrite's own temporary is still there at this moment, and it
        // leaves its trace in the folder's times; the files must be as the client left them.
        expected = files_only(snapshot(home_));
        std::erase_if(*expected, [](const auto& entry) {
          return fs::path(entry.first).filename().string().starts_with("rewrite-");
        });
      });
    };
    if (hooks.after_first_read) hooks.after_first_read = remember(hooks.after_first_read);
    if (hooks.before_final_check) hooks.before_final_check = remember(hooks.before_final_check);
    // With no hook nothing should be written in the home at all, so the snapshot is taken up front
    // and folders are compared as well.
    const bool quiet = !hooks.after_first_read && !hooks.before_final_check;
    if (quiet) expected = snapshot(home_);

    EXPECT_EQ(run(HistoryMove::migrate, hooks), counters(0, 0, 0, 0, c.skipped, 0));
    // Also fails if a hook was never called, in which case the comparison below would have nothing
    // to compare with.
    ASSERT_TRUE(expected);
    EXPECT_EQ(quiet ? snapshot(home_) : files_only(snapshot(home_)), *expected);
    if (fs::exists(outside)) {
      EXPECT_EQ(read_text(outside).substr(0, original.size()), original);
    }
    // A file the rewrite had to leave stays on record, with the first line it had
    // before and its backup copy; one passed over before that is not recorded at all.
    if (c.skipped == 0) {
      // Both outcomes are fine for a file that was passed over: no ledger, or one with an empty
      // file list.
      if (fs::exists(data_ / "history-ledger.json")) {
        EXPECT_TRUE(ledger().at("files").as_object().empty());
      }
    } else {
      EXPECT_EQ(ledger().at("files"), json::value(json::object{
                                          {"sessions/rollout.jsonl", json::object{{"line", meta_line("openai")}}}}));
      // The copy has the original bytes even where the hook changed the file, so it was taken
      // before the hook ran.
      EXPECT_EQ(read_text(data_ / "history-jsonl-backup" / (core::sha256_hex("sessions/rollout.jsonl") + ".jsonl")),
                original);
    }
  }
}

TEST_F(CodexHistoryTest, LeavesASessionFileAnotherProcessHoldsOpen) {
  const fs::path file = session("sessions/rollout.jsonl", meta_line("openai"));
  const fs::path free = session("sessions/free.jsonl", meta_line("openai", "free"));
  {
    // The child holds the file until the end of this block. The second session is free, to show
    // that one busy file does not stop the others.
    test::FileHeldByChild holder(file, O_RDWR | O_APPEND);
    const auto held_before = snapshot(file.parent_path()).at(file.string());
    EXPECT_EQ(run(HistoryMove::migrate), counters(1, 0, 0, 0, 1, 0));
    EXPECT_EQ(snapshot(file.parent_path()).at(file.string()), held_before);
    EXPECT_EQ(provider_in(free), "qel_vask");

    // The held file stays on record though it was never moved: the restore counts
    // it as left behind, and a later migration takes no new copy of it.
    EXPECT_EQ(core::write_json(ledger().at("files").at("sessions/rollout.jsonl")),
              core::write_json(json::object{{"line", meta_line("openai")}}));
    // The free file goes back. The held one cannot be examined, so it counts as skipped even
    // though its provider never changed.
    EXPECT_EQ(run(HistoryMove::restore), counters(0, 0, 1, 0, 1, 0));
    EXPECT_TRUE(pending_);
    EXPECT_EQ(provider_in(free), "openai");
  }
  // Both files move now: the free one had been restored, and the other is no longer held.
  EXPECT_EQ(run(HistoryMove::migrate), counters(2, 0, 0, 0, 0, 0));
  {
    test::FileHeldByChild holder(file, O_RDWR | O_APPEND);
    // This time the held file really was migrated, so it keeps qel_vask and the ledger has to stay
    // for another try.
    EXPECT_EQ(run(HistoryMove::restore), counters(0, 0, 1, 0, 1, 0));
    EXPECT_TRUE(pending_);
    EXPECT_EQ(provider_in(file), "qel_vask");
    EXPECT_TRUE(fs::exists(data_ / "history-ledger.json"));
  }
  // Only the file left behind is still on record, so one restore completes the work and the ledger
  // goes.
  EXPECT_EQ(run(HistoryMove::restore), counters(0, 0, 1, 0, 0, 0));
  EXPECT_FALSE(pending_);
  EXPECT_EQ(provider_in(file), "openai");
  EXPECT_FALSE(fs::exists(data_ / "history-ledger.json"));
}

TEST_F(CodexHistoryTest, LeavesADatabaseThatCannotBeReadOrIsLocked) {
  // The NULL provider of t2 gets the whole database skipped, so t1 must stay as it is too.
  const fs::path broken = database("state_1.sqlite", {{"t1", "openai"}, {"t2", std::nullopt}});
  const fs::path busy = database("state_2.sqlite", {{"t3", "openai"}});
  const fs::path fine = database("state_3.sqlite", {{"t4", "openai"}});
  const std::string broken_before = read_text(broken);
  const std::string busy_before = read_text(busy);
  {
    Connection client(busy);
    // Takes the write lock at once. In WAL mode others can still read, but the move cannot write
    // its rows.
    run_sql(client.db, "BEGIN IMMEDIATE");
    EXPECT_EQ(run(HistoryMove::migrate), counters(0, 1, 0, 0, 0, 2));
    run_sql(client.db, "ROLLBACK");
  }
  EXPECT_EQ(read_text(broken), broken_before);
  EXPECT_EQ(read_text(busy), busy_before);
  // The file comparison alone is not enough in WAL mode, where a change may sit in the log, so the
  // rows are read as well.
  EXPECT_EQ(rows_of(busy), (Rows{{"t3", "openai"}}));
  EXPECT_EQ(rows_of(fine), (Rows{{"t4", "qel_vask"}}));
}

// Every row value recorded while the client waits for its database would make it
// wait once per row; the ledger is written once per database instead.
TEST_F(CodexHistoryTest, WritesTheLedgerOncePerDatabase) {
  database("state_1.sqlite", {{"t1", "openai"}, {"t2", "anthropic"}, {"t3", "openai"}});
  database("state_2.sqlite", {{"t4", "openai"}, {"t5", "openai"}});
  // Non-blocking, so that the loop below ends with a failed read once the queue is empty instead
  // of waiting for more events.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Covers both ways of writing the ledger: a temporary file renamed into place, and a direct
  // write. Either would be counted.
  ASSERT_GE(::inotify_add_watch(watch, data_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);

  EXPECT_EQ(run(HistoryMove::migrate), counters(0, 5, 0, 0, 0, 0));
  int replaced = 0;
  // Event records are read through a cast pointer, so the buffer needs their alignment.
  alignas(inotify_event) char buffer[16384];
  for (ssize_t length; (length = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::string_view(event->name) == "history-ledger.json") ++replaced;
      // Records vary in length: a fixed header is followed by len bytes of name, padding included.
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  // Five rows in two databases give two writes; a write for each row would give five.
  EXPECT_EQ(replaced, 2);
  EXPECT_EQ(ledger().at("rows").as_object().size(), 5u);
}

TEST_F(CodexHistoryTest, AFailedCommitKeepsEveryRowAndALaterRestoreLeavesThemAlone) {
  // The client reading in the old journal mode keeps the commit from taking the file.
  const fs::path state = database("state_5.sqlite", {{"t1", "openai"}, {"t2", "anthropic"}}, false);
  const std::string state_before = read_text(state);
  {
    Connection reader(state);
    // The SELECT inside an open transaction keeps a shared lock. Another connection can still
    // prepare its changes, but its commit needs the file to itself and fails.
    run_sql(reader.db, "BEGIN; SELECT count(*) FROM threads;");
    EXPECT_EQ(run(HistoryMove::migrate), counters(0, 0, 0, 0, 0, 1));
    run_sql(reader.db, "COMMIT");
  }
  EXPECT_EQ(read_text(state), state_before);
  // A journal left behind would mean that the failed change had not been rolled back.
  EXPECT_FALSE(fs::exists(fs::path(state.native() + "-journal")));
  // Both rows are on record though neither moved: the old values are saved before the commit, so a
  // crash between the two cannot lose them.
  EXPECT_EQ(core::write_json(ledger().at("rows")),
            core::write_json(json::object{{"state_5.sqlite:t1", "openai"}, {"state_5.sqlite:t2", "anthropic"}}));

  // Both rows still hold their own providers and not the target, so there is nothing to undo:
  // nothing is counted and the ledger is cleared.
  EXPECT_EQ(run(HistoryMove::restore), counters(0, 0, 0, 0, 0, 0));
  EXPECT_EQ(read_text(state), state_before);
  EXPECT_FALSE(fs::exists(data_ / "history-ledger.json"));
}

TEST_F(CodexHistoryTest, StopsOnADamagedLedgerWithoutTouchingTheClient) {
  // The file and the row already carry the target value, so a restore that got past the damaged
  // ledger would have something to change.
  session("sessions/rollout.jsonl", meta_line("qel_vask"));
  database("state_5.sqlite", {{"t1", "qel_vask"}});
  struct Case {
    std::string ledger;
    HistoryMove move;
    std::string message;  // empty: the parser's own message
  };
  // The cases go from the outside in: text that is cut off, a root that is no object, a file entry
  // without its line, and a line that is itself not valid JSON.
  const std::vector<Case> cases{
      {"{\"files\":", HistoryMove::migrate, ""},
      {"[]", HistoryMove::migrate, msg::kHistoryLedgerDamaged},
      {"{\"files\":{\"sessions/rollout.jsonl\":{}},\"rows\":{}}", HistoryMove::restore, msg::kHistoryLedgerDamaged},
      {"{\"files\":{\"sessions/rollout.jsonl\":{\"line\":\"{\"}},\"rows\":{}}", HistoryMove::restore, ""},
  };
  const auto home_before = snapshot(home_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ledger);
    write_text(data_ / "history-ledger.json", c.ledger);
    // Called directly because run() treats an error as a test failure.
    auto outcome = move_codex_history(places_, c.move);
    ASSERT_FALSE(outcome);
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.error(), c.message);
    }
    EXPECT_FALSE(outcome.error().empty());
    EXPECT_EQ(snapshot(home_), home_before);
    // The ledger must stay byte for byte as it was, since it may be the only record of the old
    // providers.
    EXPECT_EQ(read_text(data_ / "history-ledger.json"), c.ledger);
  }
}

TEST(CodexHistoryService, SavesWhetherARestoreIsStillPending) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  auto opened = core::open_vorna(root, core::CommandLine({"qel-vask", "--vorna-root", root.string(), "--rpc"}));
  ASSERT_TRUE(opened) << opened.error();
  // The client's home is the codex folder under the opened root, while the ledger and
  // settings.json lie in the root itself.
  const fs::path file = root / "codex" / "sessions" / "rollout.jsonl";
  fs::create_directories(file.parent_path());
  write_text(file, meta_line("openai") + std::string(kRest));
  // Reads the settings from disk and not from memory, so the checks below prove that the flag was
  // saved.
  auto pending_in_file = [&] {
    auto settings = core::parse_json(read_text(root / "settings.json"));
    EXPECT_TRUE(settings);
    return core::write_json(core::member_or_null(*settings, "codexEnhancements"));
  };

  (*opened)->with([&](core::Vorna& core) {
    auto migrated = unify_codex_history(core, HistoryMove::migrate);
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(core::write_json(*migrated), core::write_json(counters(1, 0, 0, 0, 0, 0).to_json()));
  });
  EXPECT_EQ(provider_in(file), "qel_vask");

  // The client filed it under another provider since: the restore must leave it and say so.
  write_text(file, meta_line("other") + std::string(kRest));
  (*opened)->with([&](core::Vorna& core) {
    auto restored = unify_codex_history(core, HistoryMove::restore);
    ASSERT_TRUE(restored) << restored.error();
    // The counter also covers a file that is not locked at all but has been given another provider
    // since.
    EXPECT_EQ(core::as_count(core::member(*restored, "skippedLockedJsonlFiles")), 1u);
  });
  // Only the pending flag differs between the two checks; the move itself does not switch
  // unifySessionHistory on.
  EXPECT_EQ(pending_in_file(),
            R"({"pendingHistoryRestore":true,"preserveOfficialLogin":true,"unifySessionHistory":false})");
  EXPECT_TRUE(fs::exists(root / "history-ledger.json"));

  (*opened)->with([&](core::Vorna& core) { ASSERT_TRUE(unify_codex_history(core, HistoryMove::migrate)); });
  // A completed migration clears the flag that the incomplete restore had set.
  EXPECT_EQ(pending_in_file(),
            R"({"pendingHistoryRestore":false,"preserveOfficialLogin":true,"unifySessionHistory":false})");
}

}  // namespace
}  // namespace qv::traces
