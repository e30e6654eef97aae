// The application reset through the running program in isolated line mode: the
// operation prepares the job and starts a real worker process, which archives the
// data folder after the program has ended. The tests end the paused worker by
// force and resume it through the next start, and change files behind it.

#include <signal.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/messages.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/reset_job.hpp"
#include "platform/process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace mmsg = maintenance::msg;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 90s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Every regular file below `folder`, by relative path, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).string()] = read_text(entry.path());
  }
  return files;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// An isolated data folder after a first run, with a few files of the user's.
class ResetRun {
 public:
  ResetRun() {
    fs::create_directory(root_);
    env_ = {{"HOME", (home_ / "home").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_DATA_HOME", (home_ / "data").string()}};
    fs::create_directories(home_ / "home");
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root_.string(), "--rpc"}, env_, "");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    fs::create_directories(root_ / "notes" / "deep");
    write_text(root_ / "notes" / "deep" / "n.txt", "note");
    write_text(root_ / "a-first.txt", "first");
  }

  const fs::path& root() const { return root_; }
  const fs::path& parent() const { return parent_.path(); }
  std::map<std::string, std::string>& env() { return env_; }

  // Asks for the reset with the given switches; the program must end right after answering.
  json::value reset(const std::vector<std::string>& switches, std::string_view options = R"([{"resetClientConfigs":false}])") {
    std::vector<std::string> args = {"--vorna-root", root_.string(), "--rpc"};
    args.insert(args.end(), switches.begin(), switches.end());
    test::RunningProgram program(QV_PROGRAM_PATH, args, env_);
    json::value answer = test::ask(program, "resetApplication", options);
    auto ended = program.wait();
    if (!test::error_of(answer).empty()) return answer;
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    const json::value& result = test::result_of(answer);
    EXPECT_TRUE(result.is_object()) << core::write_json(answer);
    if (result.is_object()) backup_ = std::string(result.get_object().at("backupPath").get_string());
    return answer;
  }

  const fs::path& backup() const { return backup_; }
  maintenance::Job job() const {
    auto job = maintenance::deserialize_reset_job(read_text(backup_ / "job.json"));
    EXPECT_TRUE(job) << job.error();
    return job ? *job : maintenance::Job{};
  }
  fs::path result_path() const { return root_ / "application-reset-result.json"; }
  // What the worker left, for a failure message: a worker that ended early says why.
  std::string left_by_worker() const {
    std::error_code ec;
    const std::string job_text = fs::exists(backup_ / "job.json", ec) ? read_text(backup_ / "job.json") : "(no job)";
    const std::string result_text = fs::exists(result_path(), ec) ? read_text(result_path()) : "(no result)";
    return "job: " + job_text + "\nresult: " + result_text;
  }
  json::object result() const {
    auto parsed = core::parse_json(read_text(result_path()));
    EXPECT_TRUE(parsed && parsed->is_object());
    return parsed && parsed->is_object() ? parsed->get_object() : json::object{};
  }
  bool record_left() const {
    for (const auto& name : names_in(parent())) {
      if (name.starts_with(".qelvask-reset-") && name.ends_with(".json")) return true;
    }
    return false;
  }

  test::ProgramResult start() {
    return test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root_.string(), "--rpc"}, env_, "");
  }

  // Resets with the isolated pause and ends the paused worker by force.
  maintenance::Job reset_and_kill_paused_worker() {
    reset({"--reset-test-no-relaunch", "--reset-test-pause-after-first-move"});
    EXPECT_TRUE(wait_until([&] { return fs::exists(backup_ / "pause-used"); })) << left_by_worker();
    maintenance::Job paused = job();
    EXPECT_EQ(paused.stage, "archiving");
    EXPECT_NE(paused.worker_pid, 0u);
    ::kill(static_cast<pid_t>(paused.worker_pid), SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !platform::process_is_alive(paused.worker_pid); }));
    EXPECT_GE(paused.moves.size(), 3u);
    return paused;
  }

 private:
  test::TempDir home_;
  test::TempDir parent_;
  fs::path root_ = parent_ / "data";
  std::map<std::string, std::string> env_;
  fs::path backup_;
};

// What a reset never moves out of an isolated data folder.
const std::set<std::string> kKept = {".qel-tarn-vorna", "vorna.lock", "codex", "claude", "clients", "desktop"};

TEST(ResetProgram, ArchivesTheDataFolderAndLeavesOnlyWhatAResetNeverMoves) {
  ResetRun run;
  std::set<std::string> before;
  for (const auto& name : names_in(run.root())) {
    if (!kKept.contains(name)) before.insert(name);
  }
  ASSERT_TRUE(before.contains("notes"));
  ASSERT_TRUE(before.contains("settings.json"));

  json::value answer = run.reset({"--reset-test-no-relaunch"});
  ASSERT_TRUE(test::error_of(answer).empty()) << core::write_json(answer);
  EXPECT_EQ(test::result_of(answer).at("restarting"), json::value(true));
  EXPECT_EQ(run.backup().parent_path(), run.parent());
  EXPECT_EQ(test::mode_of(run.backup()), 0700u);

  ASSERT_TRUE(wait_until([&] { return fs::exists(run.result_path()); }));
  ASSERT_TRUE(wait_until([&] { return run.job().stage == "completed"; })) << run.left_by_worker();
  const json::object result = run.result();
  EXPECT_EQ(result.at("status"), "completed");
  EXPECT_EQ(result.at("backupPath"), json::value(run.backup().string()));
  EXPECT_EQ(result.at("skippedClientFiles"), json::array());
  const maintenance::Job job = run.job();
  const json::array& archived = result.at("archivedPaths").get_array();
  ASSERT_EQ(archived.size(), job.moves.size());
  for (std::size_t i = 0; i < archived.size(); ++i) {
    EXPECT_EQ(archived[i].at("source"), json::value(job.moves[i].source.string()));
    EXPECT_EQ(archived[i].at("backup"), json::value(job.moves[i].destination.string()));
  }
  // The stored result is compact with sorted keys.
  EXPECT_EQ(read_text(run.result_path()), core::write_json(result));

  std::set<std::string> left = names_in(run.root());
  left.erase("application-reset-result.json");
  for (const auto& name : left) EXPECT_TRUE(kKept.contains(name)) << name;
  // Every former entry is in the backup, the user's own files byte for byte.
  std::set<std::string> in_backup = names_in(run.backup() / "data");
  in_backup.erase(".qel-tarn-vorna");
  in_backup.erase("vorna.lock");
  for (const auto& name : before) EXPECT_TRUE(in_backup.contains(name)) << name;
  EXPECT_EQ(files_below(run.backup() / "data" / "notes"), (std::map<std::string, std::string>{{"deep/n.txt", "note"}}));
  EXPECT_EQ(read_text(run.backup() / "data" / "a-first.txt"), "first");
  // The recovery record goes just after the job says "completed".
  EXPECT_TRUE(wait_until([&] { return !run.record_left(); }));

  // The next start opens the emptied folder as usual.
  auto next = run.start();
  EXPECT_EQ(next.exit_code, 0) << next.err;

  // A recovery record that is not exactly this version's text is never resumed.
  const fs::path record = *maintenance::reset_recovery_path(run.root());
  write_text(record, "{\"root\":\"" + run.root().string() + "\",\"job\":\"" + (run.backup() / "job.json").string() +
                         "\",\"version\":1}");
  auto refused = run.start();
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, std::string(mmsg::kResetJobIdentity) + "\n");
}

TEST(ResetProgram, AWorkerEndedByForceIsResumedByTheNextStart) {
  ResetRun run;
  const maintenance::Job paused = run.reset_and_kill_paused_worker();
  EXPECT_FALSE(fs::exists(paused.moves[0].source));
  EXPECT_TRUE(fs::exists(paused.moves[1].source));

  // No token is handed out from a folder that a reset is emptying.
  auto token = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", run.root().string(), "--native-auth-token", "codex"},
                                 run.env());
  EXPECT_EQ(token.exit_code, 2);
  EXPECT_EQ(token.err, std::string(core::msg::kResetInProgress) + "\n");

  auto resumed = run.start();
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(resumed.err, std::string(mmsg::kResetResuming) + "\n");
  // The resumed worker does not pause again: nobody writes "continue" here.
  ASSERT_TRUE(wait_until([&] { return fs::exists(run.result_path()); }));
  ASSERT_TRUE(wait_until([&] { return run.job().stage == "completed"; })) << run.left_by_worker();
  EXPECT_EQ(run.result().at("status"), "completed");
  EXPECT_EQ(run.result().at("archivedPaths").get_array().size(), paused.moves.size());
  for (const auto& move : paused.moves) {
    EXPECT_FALSE(fs::exists(move.source)) << move.source;
    EXPECT_TRUE(fs::exists(move.destination)) << move.destination;
  }
  // The recovery record goes just after the job says "completed".
  EXPECT_TRUE(wait_until([&] { return !run.record_left(); }));
}

TEST(ResetProgram, ChangesBehindTheWorkerAreRolledBackOrKeptOnBothSides) {
  {
    // A source gone before the verification pass: every done move is put back.
    ResetRun run;
    const maintenance::Job paused = run.reset_and_kill_paused_worker();
    fs::remove_all(paused.moves[1].source);
    EXPECT_EQ(run.start().exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(run.result_path()); }));
    ASSERT_TRUE(wait_until([&] { return run.job().stage == "rolled-back"; }));
    EXPECT_EQ(run.result().at("status"), "failed");
    EXPECT_EQ(run.result().at("reason"), json::value(mmsg::kResetChangedBeforeStart));
    EXPECT_FALSE(run.result().contains("archivedPaths"));
    EXPECT_TRUE(fs::exists(paused.moves[0].source));
    EXPECT_FALSE(fs::exists(paused.moves[0].destination));
    EXPECT_TRUE(fs::exists(paused.moves[2].source));
    // The recovery record goes just after the result is written.
    EXPECT_TRUE(wait_until([&] { return !run.record_left(); }));
  }
  {
    // A destination made before the verification pass: both copies stay, and every
    // later start stops naming both folders.
    ResetRun run;
    const maintenance::Job paused = run.reset_and_kill_paused_worker();
    write_text(paused.moves[1].destination, "made outside");
    EXPECT_EQ(run.start().exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(run.result_path()); }));
    ASSERT_TRUE(wait_until([&] { return run.job().stage == "recovery-required"; }));
    EXPECT_EQ(run.result().at("reason"),
              json::value(std::string(mmsg::kResetChangedBeforeStart) + "；" + mmsg::kResetRollbackConflict));
    EXPECT_TRUE(fs::exists(paused.moves[0].source));
    EXPECT_TRUE(fs::exists(paused.moves[1].source));
    EXPECT_EQ(read_text(paused.moves[1].destination), "made outside");
    EXPECT_TRUE(run.record_left());
    for (int start = 0; start < 2; ++start) {
      auto stopped = run.start();
      EXPECT_EQ(stopped.exit_code, 2);
      EXPECT_EQ(stopped.err, std::string(mmsg::kResetRecoveryRequiredPrefix) + run.root().string() +
                                 mmsg::kResetRecoveryRequiredBackup + run.backup().string() + "\n");
    }
  }
}

TEST(ResetProgram, AnEditedClientFileIsLeftInPlaceAndASecondWorkerIsRefused) {
  ResetRun run;
  const fs::path config = run.root() / "codex" / "config.toml";
  fs::create_directories(config.parent_path());
  write_text(config, "model = \"a\"\n");
  const fs::path auth = run.root() / "codex" / "auth.json";
  write_text(auth, "{}");
  run.reset({"--reset-test-no-relaunch", "--reset-test-pause-after-first-move"}, R"([{"resetClientConfigs":true}])");
  ASSERT_TRUE(wait_until([&] { return fs::exists(run.backup() / "pause-used"); }));
  EXPECT_EQ(run.job().client_files.size(), 2u);

  auto second = test::run_program(QV_PROGRAM_PATH,
                                  {"--application-reset-worker", (run.backup() / "job.json").string()}, run.env());
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.err, std::string(mmsg::kResetWorkerRunning) + "\n");

  write_text(config, "model = \"edited\"\n");
  write_text(run.backup() / "continue", "");
  ASSERT_TRUE(wait_until([&] { return fs::exists(run.result_path()); }));
  ASSERT_TRUE(wait_until([&] { return run.job().stage == "completed"; })) << run.left_by_worker();
  const json::object result = run.result();
  EXPECT_EQ(result.at("status"), "completed");
  EXPECT_EQ(result.at("skippedClientFiles"),
            (json::array{json::object{{"path", config.string()}, {"reason", mmsg::kResetClientEdited}}}));
  EXPECT_EQ(read_text(config), "model = \"edited\"\n");
  EXPECT_FALSE(fs::exists(auth));
  // The copies taken at preparation went into the backup with the data folder.
  int repair_backups = 0;
  for (const auto& name : names_in(run.backup() / "data")) repair_backups += name.starts_with("client-repair-") ? 1 : 0;
  EXPECT_EQ(repair_backups, 2);
}

TEST(ResetProgram, RefusesATraceFolderThatIsTheHomeFolder) {
  ResetRun run;
  const fs::path home = run.env()["HOME"];
  write_text(home / "own.txt", "mine");
  auto settings = core::parse_json(read_text(run.root() / "settings.json"));
  ASSERT_TRUE(settings && settings->is_object());
  settings->get_object()["traceRoot"] = home.string();
  write_text(run.root() / "settings.json", core::write_json(*settings, core::JsonStyle::pretty));

  json::value answer = run.reset({"--reset-test-no-relaunch"});
  EXPECT_EQ(test::error_of(answer), mmsg::kResetScopeTooWide);
  for (const auto& name : names_in(run.parent())) EXPECT_FALSE(name.starts_with("qelvask-reset-backup-")) << name;
  EXPECT_TRUE(fs::exists(run.root() / "a-first.txt"));
  EXPECT_EQ(read_text(home / "own.txt"), "mine");
}

}  // namespace
}  // namespace qv::app
