/*
 * Carries a prepared reset through to its end in a separate process. start_reset_worker_process
 * saves the job, creates the recovery record, starts the worker and waits for its ready line;
 * run_reset_worker loads the job in the new process and hands it to Worker. The Worker takes its
 * own lock, waits for the application to exit, moves the entries, deletes the client files, stores
 * the result and relaunches. Progress lives in the job on disk and in the recovery record, which
 * is removed last, so resume_pending_reset can start another worker after an interruption. A
 * failed archive is rolled back in reverse order.
 */
#include "maintenance/reset_worker.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <thread>
#include <utility>

#include <boost/json/array.hpp>

#include "core/cli_auth_folders.hpp"
#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "maintenance/messages.hpp"
#include "net/blocking_pool.hpp"
#include "platform/detached_start.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace qv::maintenance {
namespace json = boost::json;

namespace {

using Clock = std::chrono::steady_clock;
using Failure = std::unexpected<std::string>;
using Done = std::expected<void, std::string>;
Failure fail(const char* text) { return Failure(std::string(text)); }
Failure os_failure(int code) { return Failure(core::io_error_text(code)); }

// The ready wait belongs to the starter and runs from just before the child starts. The manager
// wait is one budget shared by the process check and the data lock.
constexpr auto kReadyWait = std::chrono::seconds(5);
constexpr auto kManagerWait = std::chrono::seconds(30);
constexpr auto kManagerPoll = std::chrono::milliseconds(100);
constexpr auto kSettleBeforeArchiving = std::chrono::milliseconds(750);
constexpr auto kPauseWait = std::chrono::seconds(15);
constexpr auto kPausePoll = std::chrono::milliseconds(50);
constexpr std::uint64_t kJobFileCap = core::kCap32MiB;

bool has_argument(const std::vector<std::string>& arguments, std::string_view wanted) {
  return std::ranges::find(arguments, wanted) != arguments.end();
}

// Deletes the record this starter created, only while it is still exactly ours.
Done remove_own_record(const fs::path& record, const Job& job) {
  auto current = core::read_regular_file(record, core::kMiB);
  if (!current) return Failure(current.error());
  if (!*current || **current != recovery_record_json(job)) return {};
  std::error_code ec;
  // remove answers false without an error when the file is already gone, which is the wanted
  // outcome, so only a real error is reported.
  if (!fs::remove(record, ec) && ec) return os_failure(ec.value());
  return {};
}

// Creates the record exclusively, so an existing one is not overwritten and two starters cannot
// both claim the data folder.
Done create_recovery_record(const fs::path& record, const Job& job) {
  auto created = platform::create_exclusive(record, 0600);
  if (!created) return fail(msg::kResetRecoveryExists);
  if (auto written = platform::write_all(created->get(), recovery_record_json(job)); !written) {
    return os_failure(written.error());
  }
  // The content is synced first and the folder after it, so that both the text and the name
  // survive a crash before the worker is started.
  if (auto synced = platform::sync_fd(created->get()); !synced) return os_failure(synced.error());
  created->reset();
  if (auto synced = platform::sync_folder(record.parent_path()); !synced) return os_failure(synced.error());
  return {};
}

struct Rollback {
  std::string stage;   // "rolled-back" or "recovery-required"
  std::string reason;  // the failure, followed by the rollback's own message when it left both sides
};

// Runs one job once. It owns its copy of the job, and each change of stage is written back to disk
// before the next step relies on it.
class Worker {
 public:
  Worker(Job job, fs::path job_path) : job_(std::move(job)), job_path_(std::move(job_path)) {}

  // Errors before the ready line are simply returned, because the starter is still listening and
  // cleans up itself. After that line the application is on its way out, so failures go through
  // failure_path, which leaves a result file for the next start.
  Done run(std::ostream& ready) {
    if (auto checked = check_pending(); !checked) return checked;
    auto lock = platform::FileLock::try_lock_exclusive(job_.backup / kResetWorkerLockName);
    if (!lock) return lock.error() == EWOULDBLOCK ? fail(msg::kResetWorkerRunning) : os_failure(lock.error());
    // Held until the Worker is destroyed, so a second worker for the same backup is turned away
    // for the whole run.
    worker_lock_.emplace(std::move(*lock));
    job_.worker_pid = platform::current_pid();
    if (auto written = write_reset_job(job_); !written) return written;
    // Printed only once the lock is held and the job is saved. The flush matters because the
    // starter waits a limited time for this line.
    ready << msg::kResetReadyLine << '\n' << std::flush;

    if (auto prepared = before_archiving(); !prepared) return failure_path(prepared.error());
    // A stored result means that an earlier run finished archiving and was interrupted while
    // finalizing. The moves are then not repeated, and only the last steps run again.
    if (job_.result.is_null()) {
      std::this_thread::sleep_for(kSettleBeforeArchiving);
      job_.stage = "archiving";
      if (auto written = write_reset_job(job_); !written) return failure_path(written.error());
      if (auto archived = archive(); !archived) {
        const Rollback rolled = roll_back(archived.error());
        job_.stage = rolled.stage;
        if (auto written = write_reset_job(job_); !written) return failure_path(written.error());
        return failure_path(rolled.reason);
      }
      // Runs after every move has succeeded, so a rolled-back reset still has its client files.
      // The result is saved right after, and from then on the archive counts as done.
      json::array skipped = remove_client_files();
      job_.result = completed_result(std::move(skipped));
      job_.stage = "finalizing";
      if (auto written = write_reset_job(job_); !written) return failure_path(written.error());
    }
    if (auto finished = finalize(); !finished) return failure_path(finished.error());
    // Frees the data folder's lock before the application is started again on that folder.
    data_lock_.reset();
    return relaunch();
  }

 private:
  // The job is the one the recovery record names for its data folder.
  Done check_pending() {
    // The path given on the command line must agree with the job's own backup folder and also with
    // the recovery record, so a stale or copied job file is refused.
    if (job_file_path(job_.backup) != job_path_) return fail(msg::kResetRecoveryJobMismatch);
    auto pending = load_reset_recovery(job_.root);
    if (!pending) return Failure(pending.error());
    if (!*pending || **pending != job_path_) return fail(msg::kResetRecoveryJobMismatch);
    // A link in the lock's place is refused before anything opens it.
    if (auto read = core::read_regular_file(job_.backup / kResetWorkerLockName, core::kMiB); !read) {
      return Failure(read.error());
    }
    return {};
  }

  // Waits until the old application has let go of the data folder, then takes its lock. Both waits
  // count from the same moment: if the process needs 28 of the 30 seconds to end, about 2 remain
  // for the lock.
  Done before_archiving() {
    const auto waited_since = Clock::now();
    while (platform::process_is_alive(job_.manager_pid, job_.executable)) {
      if (Clock::now() - waited_since >= kManagerWait) return fail(msg::kResetManagerRunning);
      std::this_thread::sleep_for(kManagerPoll);
    }
    // An ending manager stops looking alive (its memory is gone) a moment before
    // the kernel closes its files: its lock is waited for within the same time.
    auto data_lock = platform::FileLock::try_lock_exclusive(job_.root / kDataLockName);
    while (!data_lock && data_lock.error() == EWOULDBLOCK && Clock::now() - waited_since < kManagerWait) {
      std::this_thread::sleep_for(kManagerPoll);
      data_lock = platform::FileLock::try_lock_exclusive(job_.root / kDataLockName);
    }
    if (!data_lock) {
      return data_lock.error() == EWOULDBLOCK ? fail(msg::kResetDataInUse) : os_failure(data_lock.error());
    }
    // Kept as a member so that the lock outlasts this method and covers the archiving and
    // finalizing.
    data_lock_.emplace(std::move(*data_lock));
    return check_cli_work_folders();
  }

  // A sign-in client may still work in a temporary folder that the data folder's
  // ledger lists; the reset waits until none is left.
  Done check_cli_work_folders() {
    // No ledger means that no sign-in folder was recorded, so there is nothing to wait for. A
    // ledger that cannot be read as a list of texts stops the reset, since its folders could not
    // be checked.
    auto text = core::read_regular_file(job_.root / core::kCliLedgerName, core::kCap8MiB);
    if (!text) return Failure(text.error());
    if (!*text) return {};
    auto parsed = core::parse_json(**text);
    if (!parsed || !parsed->is_array()) return fail(msg::kResetCliLedgerDamaged);
    const json::array& paths = parsed->get_array();
    if (std::ranges::any_of(paths, [](const json::value& path) { return !path.is_string(); })) {
      return fail(msg::kResetCliLedgerDamaged);
    }
    if (paths.size() > core::kCliLedgerStartLimit) return fail(msg::kResetCliLedgerTooLong);
    for (const json::value& path : paths) {
      const fs::path folder(std::string(path.get_string()));
      auto info = platform::entry_info(folder);
      // The loop succeeds only when every listed folder is gone. The first one not known to be
      // absent ends this attempt, even if it can be reclaimed, and the reclaim's answer just
      // selects the message.
      if (info && info->kind == platform::EntryKind::absent) continue;
      auto reclaimed = core::reclaim_cli_work_dir(folder, job_.root);
      if (!reclaimed) return Failure(reclaimed.error());
      return reclaimed->locked() ? fail(msg::kResetCliUnverified) : fail(msg::kResetCliInUse);
    }
    return {};
  }

  // Works in two passes. The first compares every entry with the plan before anything is moved, so
  // a mismatch found there causes no new moves; the second does the moving.
  Done archive() {
    if (auto valid = validate_reset_job(job_); !valid) return valid;
    for (const Move& move : job_.moves) {
      auto source = entry_exists_nofollow(move.source);
      if (!source) return Failure(source.error());
      auto destination = entry_exists_nofollow(move.destination);
      if (!destination) return Failure(destination.error());
      // Exactly one side must exist. Source only means still to be moved, destination only means
      // moved by an earlier run. Both or neither gives equal flags and does not fit the plan.
      if (*source == *destination) return fail(msg::kResetChangedBeforeStart);
      auto stamp = stamp_reset_path(*source ? move.source : move.destination);
      if (!stamp) return Failure(stamp.error());
      if (*stamp != move.stamp) return fail(msg::kResetChangedBeforeStart);
    }
    for (std::size_t index = 0; index < job_.moves.size(); ++index) {
      const Move& move = job_.moves[index];
      auto done = entry_exists_nofollow(move.destination);
      if (!done) return Failure(done.error());
      if (*done) continue;  // moved by an earlier run of this job
      // The stamp is taken again because time has passed since the first pass, and once more after
      // the move to confirm that the entry which arrived is the planned one. A mismatch makes
      // run() roll back.
      auto before = stamp_reset_path(move.source);
      if (!before) return Failure(before.error());
      if (*before != move.stamp) return fail(msg::kResetChangedWhileArchiving);
      if (auto moved = move_reset_path(move.source, move.destination); !moved) return moved;
      auto after = stamp_reset_path(move.destination);
      if (!after) return Failure(after.error());
      if (*after != move.stamp) return fail(msg::kResetChangedDuringMove);
      // Reached only when the first entry was moved in this very run; a resumed job that finds it
      // already moved has skipped ahead above.
      if (index == 0 && job_.isolated && job_.test_pause) {
        if (auto paused = pause_for_test(); !paused) return paused;
      }
    }
    return {};
  }

  // An isolated test stops here once, so that it can end the worker mid-reset.
  Done pause_for_test() {
    const fs::path used = job_.backup / kResetPauseUsedName;
    auto exists = entry_exists_nofollow(used);
    if (!exists) return Failure(exists.error());
    if (*exists) return {};
    // Written before the wait begins, so a run that resumes after being ended here does not pause
    // a second time.
    if (auto written = core::write_file_guarded(used, msg::kResetPauseFixture); !written) return written;
    const fs::path resume = job_.backup / kResetContinueName;
    const auto paused_since = Clock::now();
    for (;;) {
      auto go_on = entry_exists_nofollow(resume);
      if (!go_on) return Failure(go_on.error());
      if (*go_on) return {};
      // A timeout is reported as an archiving failure and therefore rolls back the move made so
      // far.
      if (Clock::now() - paused_since >= kPauseWait) return fail(msg::kResetPauseTimeout);
      std::this_thread::sleep_for(kPausePoll);
    }
  }

  // Decides from what is on disk rather than from a counter, so moves made by an earlier run of
  // the job are undone as well. An entry absent from its destination is taken as not moved. It
  // goes on past conflicts to restore as much as it can, but stops when a lookup itself fails.
  Rollback roll_back(const std::string& failure) {
    std::size_t conflicts = 0;
    std::optional<std::string> lookup_failure;
    for (auto move = job_.moves.rbegin(); move != job_.moves.rend(); ++move) {
      auto moved = entry_exists_nofollow(move->destination);
      if (!moved) {
        lookup_failure = moved.error();
        break;
      }
      if (!*moved) continue;
      auto source = entry_exists_nofollow(move->source);
      if (!source) {
        lookup_failure = source.error();
        break;
      }
      if (*source) {
        ++conflicts;  // both versions stay where they are
        continue;
      }
      auto stamp = stamp_reset_path(move->destination);
      // An entry goes back only if it is still the one that was archived. One that was changed in
      // the backup stays there and counts as a conflict, as does a failed move.
      if (!stamp || *stamp != move->stamp || !move_reset_path(move->destination, move->source)) ++conflicts;
    }
    // With three moves and one conflict, the other two are back in place, but the stage is still
    // "recovery-required", which keeps the recovery record and prevents a relaunch.
    if (!lookup_failure && conflicts == 0) return {"rolled-back", failure};
    const std::string own = lookup_failure ? *lookup_failure : std::string(msg::kResetRollbackConflict);
    return {"recovery-required", failure + "；" + own};
  }

  // A file that cannot be removed does not undo the finished archive; it is listed with its path
  // and reason in the result.
  json::array remove_client_files() {
    json::array skipped;
    for (const ClientFile& file : job_.client_files) {
      if (auto removed = remove_client_file(file); !removed) {
        skipped.push_back(json::object{{"path", file.path.native()}, {"reason", removed.error()}});
      }
    }
    return skipped;
  }

  // Moves the file aside next to itself, checks it there and deletes it.
  Done remove_client_file(const ClientFile& file) {
    const fs::path parent = file.path.parent_path();
    auto parent_exists = entry_exists_nofollow(parent);
    if (!parent_exists) return Failure(parent_exists.error());
    if (parent.empty() || !*parent_exists) return fail(msg::kResetInvalidClientPath);
    if (auto checked = check_reset_dir(parent); !checked) return checked;
    // The name comes from the job's backup folder, so a later run of the same job finds the same
    // staging folder and any file left in it. Client files that share a parent share this folder
    // too.
    const fs::path staging = parent / (std::string(kResetRecoveryPrefix) + job_.backup.filename().native());
    auto staging_exists = entry_exists_nofollow(staging);
    if (!staging_exists) return Failure(staging_exists.error());
    if (!*staging_exists) {
      if (auto made = create_reset_dir(staging); !made) return made;
    }
    if (auto checked = check_reset_dir(staging); !checked) return checked;
    if (file.path.filename().empty()) return fail(msg::kResetInvalidClientName);
    const fs::path staged = staging / file.path.filename();
    auto original = entry_exists_nofollow(file.path);
    if (!original) return Failure(original.error());
    auto moved_aside = entry_exists_nofollow(staged);
    if (!moved_aside) return Failure(moved_aside.error());
    // A file in both places means that a new one was written after the first was moved aside.
    // Neither is touched.
    if (*original && *moved_aside) return fail(msg::kResetClientEdited);
    if (*original) {
      auto stamp = stamp_reset_path(file.path);
      if (!stamp || *stamp != file.stamp || stamp->directory) return fail(msg::kResetClientEdited);
      if (auto moved = move_reset_path(file.path, staged); !moved) return moved;
    } else if (!*moved_aside) {
      remove_empty_folder(staging);
      return {};
    }
    auto stamp = stamp_reset_path(staged);
    if (!stamp) return Failure(stamp.error());
    // Checks again after the move, because the file could have been replaced between the first
    // stamp and the move. A changed file is put back under its own name, and move_reset_path will
    // not overwrite one that has appeared there meanwhile.
    if (*stamp != file.stamp) {
      (void)move_reset_path(staged, file.path);
      return fail(msg::kResetClientChangedWhileArchiving);
    }
    std::error_code ec;
    // remove answering false means that the staged file was no longer there, which is reported as
    // well.
    if (!fs::remove(staged, ec) || ec) return fail(msg::kResetClientStagingLeft);
    remove_empty_folder(staging);
    return {};
  }

  // Leaves the folder when it still holds something, such as another client file that could not be
  // deleted. Errors are ignored because a leftover empty folder does not affect the result.
  static void remove_empty_folder(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
  }

  // Lists all planned moves, including those made by an earlier run, since each of them has been
  // completed by the time this is called.
  json::object completed_result(json::array skipped) const {
    json::array archived;
    archived.reserve(job_.moves.size());
    for (const Move& move : job_.moves) {
      archived.push_back(json::object{{"backup", move.destination.native()}, {"source", move.source.native()}});
    }
    return json::object{{"archivedPaths", std::move(archived)},
                        {"atMs", core::now_unix_ms()},
                        {"backupPath", job_.backup.native()},
                        {"skippedClientFiles", std::move(skipped)},
                        {"status", "completed"},
                        {"version", 1}};
  }

  // The order lets an interrupted run be repeated: the result file first, the stage next and the
  // recovery record last. Until the record is gone, the next start finds the reset pending and
  // repeats these steps from the stored result.
  Done finalize() {
    if (job_.result.is_null()) return fail(msg::kResetResultMissing);
    if (auto written = core::write_file_guarded(job_.root / kResetResultName, core::write_json(job_.result));
        !written) {
      return written;
    }
    job_.stage = "completed";
    if (auto written = write_reset_job(job_); !written) return written;
    return remove_reset_recovery(job_);
  }

  // Answers with a failure on every path, even when the relaunch works, so that the worker does
  // not report success for a reset that did not happen.
  Done failure_path(const std::string& reason) {
    if (auto written = core::write_file_guarded(job_.root / kResetResultName, failed_reset_result(job_.backup, reason));
        !written) {
      return written;
    }
    // Once the result is stored the next start repeats the finalizing; both sides
    // stay, and nothing starts, while the user must compare them.
    if (job_.stage == "recovery-required" || !job_.result.is_null()) return Failure(reason);
    // The record goes before the relaunch; otherwise the new instance would find a pending reset
    // and start another worker instead of running.
    if (auto removed = remove_reset_recovery(job_); !removed) return removed;
    data_lock_.reset();
    if (auto relaunched = relaunch(); !relaunched) return relaunched;
    return Failure(reason);
  }

  Done relaunch() {
    // Choosing not to relaunch counts as success.
    if (!job_.relaunch || job_.stage == "recovery-required") return {};
    platform::DetachedStart start;
    start.argv.push_back(job_.executable.native());
    start.argv.insert(start.argv.end(), job_.relaunch_args.begin(), job_.relaunch_args.end());
    if (!platform::start_detached(start)) return fail(msg::kResetRelaunchFailed);
    return {};
  }

  // The job is updated in place, so write_reset_job saves the current stage, worker pid and result
  // each time.
  Job job_;
  fs::path job_path_;
  std::optional<platform::FileLock> worker_lock_;
  // Optional so that it can be released ahead of the relaunch, while the worker lock stays held.
  std::optional<platform::FileLock> data_lock_;
};

// An isolated job for /t gives the executable, "--application-reset-worker", the job path,
// "--vorna-root" and /t. Other jobs leave out the last two.
std::vector<std::string> worker_arguments(const Job& job, const fs::path& job_path, bool os_credentials) {
  std::vector<std::string> argv = {job.executable.native(), "--application-reset-worker", job_path.native()};
  if (job.isolated) {
    argv.push_back("--vorna-root");
    argv.push_back(job.root.native());
  }
  if (os_credentials) argv.push_back("--vorna-os-credentials");
  return argv;
}

}  // namespace

// Has the same "atMs", "backupPath", "status" and "version" keys as a completed result, with
// "reason" in place of the two lists, so a reader can tell them apart by "status".
std::string failed_reset_result(const fs::path& backup, const std::string& reason) {
  return core::write_json(json::object{{"atMs", core::now_unix_ms()},
                                       {"backupPath", backup.native()},
                                       {"reason", reason},
                                       {"status", "failed"},
                                       {"version", 1}});
}

// Runs in the old application. The job is saved before the record is created, so the record never
// points to a job that is not yet on disk. Success means that the worker has its lock and has
// reported ready, not that the reset is done.
std::expected<json::object, std::string> start_reset_worker_process(Job job,
                                                                     const std::vector<std::string>& arguments) {
  if (auto valid = validate_reset_job(job); !valid) return Failure(valid.error());
  job.stage = "waiting-for-exit";
  if (auto written = write_reset_job(job); !written) return Failure(written.error());
  auto record = reset_recovery_path(job.root);
  if (!record) return Failure(record.error());
  if (auto created = create_recovery_record(*record, job); !created) return Failure(created.error());
  const fs::path job_path = job_file_path(job.backup);
  if (!core::is_valid_utf8(job_path.native())) return fail(msg::kResetPathEncoding);

  const auto began = Clock::now();
  platform::DetachedStart start;
  start.argv = worker_arguments(job, job_path, has_argument(arguments, "--vorna-os-credentials"));
  auto child = platform::start_detached_with_output(start);
  // A failure to remove the record outranks the original message, because a record left behind
  // makes the next start resume the reset.
  auto clean_up = [&](const char* text) -> std::expected<json::object, std::string> {
    if (auto removed = remove_own_record(*record, job); !removed) return Failure(removed.error());
    return fail(text);
  };
  if (!child) return clean_up(msg::kResetWorkerStartFailed);
  auto line = platform::read_first_line(child->output.get(), began + kReadyWait);
  // For "  ok\r\n" the first kept index is 2 and the last is 3, so 3 - 2 + 1 = 2 characters
  // remain. A blank line gives an empty text and fails the comparison.
  auto trimmed = [](std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  };
  if (!line || trimmed(*line) != msg::kResetReadyLine) {
    // The child is killed before its record is removed, so a worker that is merely slow is not
    // left to carry on with a reset reported as failed.
    platform::kill_started_program(child->pid);
    return clean_up(msg::kResetWorkerStartIncomplete);
  }
  return json::object{{"backupPath", job.backup.native()}, {"restarting", true}};
}

// The file work and the wait for the ready line run on the blocking pool, since they can take
// seconds.
net::Awaitable<std::expected<json::object, std::string>> start_reset_worker(core::Vorna& core, Job job) {
  auto starting = net::await_blocking<std::expected<json::object, std::string>>(
      [job = std::move(job)]() mutable { return start_reset_worker_process(std::move(job), platform::process_arguments()); });
  auto started = co_await std::move(starting);
  // From the ready line on the worker owns the data folder: nothing else may run.
  if (started) core.resetting = true;
  co_return started;
}

// Entry point inside the worker process. The job comes from disk, so it is validated again before
// a Worker is built from it.
std::expected<void, std::string> run_reset_worker(const fs::path& job_path, std::ostream& ready) {
  auto text = core::read_regular_file(job_path, kJobFileCap);
  if (!text) return Failure(text.error());
  if (!*text) return fail(msg::kResetJobMissing);
  auto job = deserialize_reset_job(**text);
  if (!job) return Failure(job.error());
  if (auto valid = validate_reset_job(*job); !valid) return valid;
  Worker worker(std::move(*job), job_path);
  return worker.run(ready);
}

// Called with the data folder at start. No value means that nothing is pending and the start may
// go on; 0 means that a worker has been launched to finish the reset; 2 means that the pending
// reset could not be read or resumed, with the reason written to err.
std::optional<int> resume_pending_reset(const fs::path& data_root, std::ostream& err) {
  auto pending = load_reset_recovery(data_root);
  if (!pending) {
    err << pending.error() << '\n';
    return 2;
  }
  if (!*pending) return std::nullopt;
  auto stop = [&err](const std::string& text) {
    err << text << '\n';
    return 2;
  };
  auto text = core::read_regular_file(**pending, kJobFileCap);
  if (!text) return stop(text.error());
  if (!*text) return stop(msg::kResetJobMissing);
  auto job = deserialize_reset_job(**text);
  if (!job) return stop(job.error());
  if (auto valid = validate_reset_job(*job); !valid) return stop(valid.error());
  auto executable = platform::current_executable();
  if (!executable) return stop(msg::kResetResumeFailed);
  // The running program's path replaces the recorded one just for this command line. The job file
  // is not rewritten, so the worker still reads the stored executable.
  Job resumed = *job;
  resumed.executable = *executable;
  platform::DetachedStart start;
  start.argv = worker_arguments(resumed, **pending, false);
  // Does not wait for a ready line: the recovery record already exists and stays, so a worker that
  // fails early leaves the reset pending for the next start.
  if (!platform::start_detached(start)) return stop(msg::kResetResumeFailed);
  err << msg::kResetResuming << '\n';
  return 0;
}

}  // namespace qv::maintenance
