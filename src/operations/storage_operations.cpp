/*
 * Answers the storage and backup operations of the line mode and of the main window. The line
 * mode's arms work directly on the core they are handed; the window's are coroutines that take the
 * core lock themselves and push blocking work to the pool. A relocation to the installation's
 * folder takes the same path in both: refuse while a conversation runs, find the destination, stop
 * the gateway, move the data, then resume tracing if it ran before. Opening a backup folder holds
 * the lock only while it needs the core's state and talks to the file manager after releasing it.
 */
#include "operations/storage_operations.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "clients/claude_desktop_profile.hpp"
#include "clients/claude_direct.hpp"
#include "clients/codex_direct.hpp"
#include "core/folder_checks.hpp"
#include "core/io_error.hpp"
#include "core/json_access.hpp"
#include "core/language.hpp"
#include "core/sha256.hpp"
#include "core/state_snapshot.hpp"
#include "net/blocking_pool.hpp"
#include "operations/backups.hpp"
#include "operations/core_dispatcher.hpp"
#include "operations/gateway_procedure.hpp"
#include "operations/messages.hpp"
#include "operations/shell.hpp"
#include "operations/storage_migration.hpp"
#include "platform/fs.hpp"

namespace qv::operations {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using Done = std::expected<void, std::string>;

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

// Atomic because a test may replace the wait while a reveal on another thread reads it. It holds a
// bare count of milliseconds.
std::atomic<std::chrono::milliseconds::rep> reveal_wait_ms{kRevealWait.count()};


std::optional<fs::path> install_data_root(core::Subsystems& above) {
  // The vector needs a name here: the callee takes a span, which does not own the strings it looks
  // at.
  const std::vector<std::string> args = program_args(above);
  return default_install_data_root(args);
}

json::object snapshot(core::Vorna& core, core::Subsystems& above) {
  return core::build_state_snapshot(core, above.snapshot_inputs());
}

// Replies being generated or tool calls waiting for the client: a relocation would cut them off.
bool conversation_running(const json::object& state) {
  // A counter that is missing or not a number counts as zero and blocks nothing. With
  // activeRequests 0 and waitingTools 2, the second test alone makes the answer true.
  auto above_zero = [&](std::string_view key) {
    auto count = core::as_number(state.if_contains(key));
    return count && *count > 0;
  };
  return above_zero("activeRequests") || above_zero("waitingTools");
}

// A gateway that is not running counts as stopped, so callers need not check first.
Done stop_gateway_forced(core::Vorna& core, core::Subsystems& above) {
  if (!core.running_gateway) return {};
  return above.stop_gateway(core, true);
}

// The line mode's relocation: the progress goes into the answer.
OperationResult migrate_in_core(CoreCall& call) {
  // Checked before the gateway is touched, so a refusal leaves tracing as it was.
  if (conversation_running(snapshot(call.core, call.above))) return fail(msg::kRepliesStillRunning);
  const auto destination = install_data_root(call.above);
  // Without a place to move to, the gateway is not stopped and started for nothing.
  if (!destination) return fail(msg::kNoInstallDataRoot);
  // Read before the stop, because the state at this moment decides whether the gateway is started
  // again.
  const bool was_tracing = call.core.running_gateway != nullptr;
  if (auto stopped = stop_gateway_forced(call.core, call.above); !stopped) return fail(stopped.error());
  json::array progress;
  // The sink only refers to the list, so the list is declared first and outlives it.
  ListProgressSink sink(progress);
  OperationResult moved = migrate_data_storage(call.core, call.above, destination, sink);
  Done started;
  // Runs after a failed move too; otherwise a failure would also leave tracing switched off.
  if (was_tracing) started = call.above.start_gateway(call.core);
  // The move's error comes before a start error. When only the start fails, the caller gets that
  // error although the data has already moved.
  if (!moved) return moved;
  if (!started) return fail(started.error());
  if (moved->is_object()) moved->get_object()["migrationProgress"] = std::move(progress);
  return moved;
}

// Moves the data to the "destination" given in the first argument instead of the folder beside the
// installation. An argument without a usable destination is refused before the gateway is stopped.
OperationResult storage_trial(CoreCall& call) {
  auto destination = core::as_string(core::member(call.first, "destination"));
  if (!destination) return fail(msg::kMissingIsolatedDestination);
  if (auto stopped = stop_gateway_forced(call.core, call.above); !stopped) return fail(stopped.error());
  json::array progress;
  ListProgressSink sink(progress);
  OperationResult moved =
      migrate_data_storage(call.core, call.above, fs::path(std::string(*destination)), sink);
  if (moved && moved->is_object()) moved->get_object()["migrationProgress"] = std::move(progress);
  return moved;
}

// A settings restore may bring back connections other than those the clients'
// direct configurations and Claude Desktop point at; they follow the restored
// settings as after a connection switch. The restore stands either way.
std::optional<std::string> reapply_direct_configurations(CoreCall& call) {
  // The three clients are handled independently: a failure is collected and the next one still
  // gets its turn. None as the result means that all three went through.
  std::vector<std::string> failures;
  if (auto codex = clients::apply_codex_direct_config(call.core, clients::CodexDirectRun{false, program_args(call.above)});
      !codex) {
    failures.push_back(codex.error());
  }
  if (auto claude = clients::apply_claude_direct_config(call.core, false); !claude) failures.push_back(claude.error());
  if (auto desktop = clients::refresh_claude_desktop_sync(call.core, false, 0); !desktop) {
    failures.push_back(desktop.error());
  }
  if (failures.empty()) return std::nullopt;
  std::string text;
  for (const auto& failure : failures) {
    // The separator goes in only once there is text, so failures "a" and "b" give "a；b" and a
    // single one stands alone.
    if (!text.empty()) text += "；";
    text += failure;
  }
  return text;
}

OperationResult restore_backup_arm(CoreCall& call) {
  // A call without an argument is treated as an empty request object.
  const json::value request = call.first.is_null() ? json::value(json::object()) : call.first;
  bool settings_restored = false;
  // The last argument is an output: it reports whether the restore brought settings back, which
  // decides on the follow-up work below.
  auto restored = restore_backup(call.core, request, call.core.running_gateway != nullptr, &settings_restored);
  if (!restored) return fail(restored.error());
  if (settings_restored) {
    // The dashboard follows the restored preferences as it follows setTheme and setLanguage.
    const core::Settings& settings = call.core.settings;
    (void)call.above.show_dashboard_theme(settings.theme);
    (void)call.above.show_dashboard_language(core::interface_language(settings.language, call.core.isolated));
    // A failed client update turns into a field of a successful answer, not an error, since the
    // backup has already been restored by now.
    if (auto warning = reapply_direct_configurations(call)) (*restored)["warning"] = *warning;
  }
  return json::value(std::move(*restored));
}

// The main window's relocation: the core lock is taken for the activity check and
// the forced stop, inside the blocking task for the relocation, and for resuming.
net::Awaitable<OperationResult> migrate_in_window(const Registries& registries, OwnCall& call) {
  // Progress is delivered through the shell, so without one the call ends before any lock is
  // taken.
  if (call.shell == nullptr) co_return fail(std::string(msg::kNeedsDesktopWindow) + std::string(call.name));
  Shell* shell = call.shell;
  core::Subsystems* above = &call.above;
  bool was_tracing = false;
  std::optional<fs::path> destination;
  {
    // The hold ends with this block. The relocation task takes the same lock from a pool thread,
    // and keeping the hold across that await would leave each waiting for the other.
    core::CoreLock::Hold hold = co_await call.core->lock();
    core::Vorna& state = call.core->state_while_held(hold);
    was_tracing = state.running_gateway != nullptr;
    if (conversation_running(snapshot(state, *above))) co_return fail(msg::kRepliesStillRunning);
    destination = install_data_root(*above);
    if (!destination) co_return fail(msg::kNoInstallDataRoot);
    core::Vorna* held = &state;  // the hold lasts until the stop is done
    auto stop = net::await_blocking<Done>([held, above] { return stop_gateway_forced(*held, *above); });
    Done stopped = co_await std::move(stop);
    if (!stopped) co_return fail(stopped.error());
  }

  // The task captures copies of the handle and the destination, and takes the lock itself through
  // the handle.
  core::CoreHandle core = call.core;
  auto task = net::await_blocking<OperationResult>([core, above, shell, destination]() -> OperationResult {
    // A thrown failure becomes an ordinary error result, so the coroutine goes on to resume
    // tracing instead of being left by the exception.
    try {
      // The start time counts as the last send: a snapshot 40 ms into the task is held back unless
      // it is the final one, while one at 120 ms goes out.
      EventProgressSink sink(*shell, std::chrono::steady_clock::now());
      return core->with([&](core::Vorna& state) { return migrate_data_storage(state, *above, destination, sink); });
    } catch (const std::exception& failure) {
      return fail(failure.what());
    }
  });
  OperationResult moved = co_await std::move(task);

  OperationResult resumed;
  {
    // Reached whether or not the move succeeded, so a failed relocation also brings tracing back.
    core::CoreLock::Hold hold = co_await call.core->lock();
    core::Vorna& state = call.core->state_while_held(hold);
    if (was_tracing) {
      const json::array no_arguments;
      // Resuming goes through the registered arm, and its answer becomes the body of the reply. If
      // tracing was off before, a fresh snapshot takes that place.
      auto resuming = dispatch_core_operation(registries, state, *above, "resumeTracing", no_arguments);
      resumed = co_await std::move(resuming);
    } else {
      resumed = json::value(snapshot(state, *above));
    }
  }
  // The cause is reported first: a failed move hides a failed resume.
  if (!moved) co_return moved;
  if (!resumed) co_return resumed;
  if (resumed->is_object()) {
    // When no files moved the result is absent, and the reply then carries an explicit null under
    // the same key.
    const json::value* result = moved->is_object() ? moved->get_object().if_contains("storageMigrationResult") : nullptr;
    resumed->get_object()["storageMigrationResult"] = result != nullptr ? *result : json::value(nullptr);
  }
  co_return resumed;
}

net::Awaitable<OperationResult> inspect_in_window(OwnCall& call) {
  core::Subsystems* above = &call.above;
  // The hold lives until the coroutine returns, which covers the whole time the pool thread uses
  // the state pointer.
  core::CoreLock::Hold hold = co_await call.core->lock();
  core::Vorna* state = &call.core->state_while_held(hold);
  auto work = net::await_blocking<OperationResult>(
      [state, above] { return inspect_storage_migration(*state, install_data_root(*above)); });
  co_return co_await std::move(work);
}

// One report of the file manager's selection, awaited for a bounded time.
class RevealOutcome {
 public:
  // The first report wins; a later one is dropped without waking anybody.
  void report(Done outcome) {
    {
      std::scoped_lock lock(mutex_);
      if (outcome_) return;
      outcome_ = std::move(outcome);
    }
    // Notifying after the lock is released lets the woken waiter take the mutex at once.
    reported_.notify_all();
  }
  // None when no report came within `wait`.
  std::optional<Done> wait_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The predicate catches a report that arrived before the wait began and ignores spurious
    // wake-ups.
    reported_.wait_for(lock, wait, [this] { return outcome_.has_value(); });
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable reported_;
  std::optional<Done> outcome_;  // guarded by mutex_
};

// The folder is taken by value so that it lives in the coroutine's frame across the await. The
// shell is only referred to and must outlive the call.
net::Awaitable<OperationResult> open_in_file_manager(Shell& shell, fs::path folder) {
  Shell* target = &shell;
  auto work = net::await_blocking<Done>([target, folder] { return target->open_in_explorer(folder); });
  Done opened = co_await std::move(work);
  if (!opened) co_return fail(opened.error());
  co_return json::value(nullptr);
}

net::Awaitable<OperationResult> open_backup_folder(OwnCall& call) {
  if (call.shell == nullptr) co_return fail(std::string(msg::kNeedsDesktopWindow) + std::string(call.name));
  Shell& shell = *call.shell;
  // An argument that is not text behaves like an empty id and opens the backups folder itself.
  const std::string id = call.first.is_string() ? std::string(call.first.get_string()) : std::string();

  if (id.empty()) {
    std::expected<fs::path, std::string> folder;
    {
      core::CoreLock::Hold hold = co_await call.core->lock();
      const core::Vorna* state = &call.core->state_while_held(hold);
      auto work = net::await_blocking<std::expected<fs::path, std::string>>([state] {
        return core::ensure_private_dir(state->data_root, state->isolated, backups_dir(state->data_root));
      });
      folder = co_await std::move(work);
    }
    if (!folder) co_return fail(folder.error());
    auto opening = open_in_file_manager(shell, *folder);
    co_return co_await std::move(opening);
  }

  std::expected<std::optional<fs::path>, std::string> found;
  {
    core::CoreLock::Hold hold = co_await call.core->lock();
    const core::Vorna* state = &call.core->state_while_held(hold);
    auto work = net::await_blocking<std::expected<std::optional<fs::path>, std::string>>(
        [state, id]() -> std::expected<std::optional<fs::path>, std::string> {
          auto records = list_backups(*state);
          if (!records) return std::unexpected(records.error());
          for (const auto& record : *records) {
            // The id is the SHA-256 of a listed backup's path text. A caller can therefore only
            // pick a record from the current list, not name a path of its own.
            if (core::sha256_hex(record.path.string()) == id) return record.path;
          }
          // An empty optional means no record matched, which is kept apart from the error of a
          // failed listing.
          return std::optional<fs::path>();
        });
    found = co_await std::move(work);
  }
  if (!found) co_return fail(found.error());
  if (!*found) co_return fail(msg::kBackupNotListed);

  auto canonical = platform::real_path(**found);
  if (!canonical) co_return fail(std::string(msg::kBackupUnreachable) + core::io_error_text(canonical.error()));
  const fs::path parent = canonical->parent_path();
  // The parent of a file system root is the root itself, as with "/", so equality means there is
  // no containing folder to open.
  if (parent.empty() || parent == *canonical) co_return fail(msg::kBackupFolderInvalid);

  // Shared with the callback, because a report may arrive after the wait has given up and still
  // needs a live object to write to.
  auto outcome = std::make_shared<RevealOutcome>();
  auto started = shell.start_reveal(*canonical, [outcome](Done reported) { outcome->report(std::move(reported)); });
  if (!started) co_return fail(std::string(msg::kRevealNotSubmitted) + started.error());
  const std::chrono::milliseconds wait(reveal_wait_ms.load());
  // The bounded wait blocks a pool thread while the coroutine is suspended.
  auto waiting = net::await_blocking<std::optional<Done>>([outcome, wait] { return outcome->wait_for(wait); });
  std::optional<Done> reported = co_await std::move(waiting);
  // Both levels must hold: a report came in time, and it was a success. A timeout and a reported
  // failure take the same fallback below.
  if (reported && *reported) co_return json::value(json::object{{"selected", true}});
  // No selection: the folder itself still opens.
  auto opening = open_in_file_manager(shell, parent);
  OperationResult opened = co_await std::move(opening);
  if (!opened) co_return opened;
  // Tells the window that the folder was opened without the backup being selected in it.
  co_return json::value(json::object{{"selected", false}});
}

}  // namespace

void add_storage_arms(Registries& registries) {
  auto& arms = registries.core;
  arms.add_arm("inspectStorageMigration", blocking_arm([](CoreCall& call) {
                 return inspect_storage_migration(call.core, install_data_root(call.above));
               }));
  arms.add_arm("migrateStorage", blocking_arm(migrate_in_core));
  arms.add_arm("smokeStorageMigration", blocking_arm(storage_trial));
  arms.add_arm("getBackupHistory", blocking_arm([](CoreCall& call) -> OperationResult {
                 auto history = backup_history(call.core, call.core.running_gateway != nullptr);
                 if (!history) return fail(history.error());
                 return json::value(std::move(*history));
               }));
  arms.add_arm("restoreBackup", blocking_arm(restore_backup_arm));

  registries.window.add_arm("inspectStorageMigration", inspect_in_window);
  // The arm keeps a reference to the registries, needed to dispatch "resumeTracing", so they must
  // outlive the arm and stay in place.
  registries.window.add_arm("migrateStorage",
                            [&registries](OwnCall& call) { return migrate_in_window(registries, call); });
  registries.window.add_arm("openBackupFolder", open_backup_folder);
}

// Applies to reveals that read the value afterwards; a wait already under way keeps its own copy.
void set_reveal_wait_for_test(std::chrono::milliseconds wait) { reveal_wait_ms = wait.count(); }

}  // namespace qv::operations
