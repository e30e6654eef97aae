#pragma once

// The core state: the one record through which the running program owns its data
// folder. open_vorna builds it once per process; every interface operation, tray
// action, background step and line-mode request holds the core mutex for its
// whole duration. Members with a lock of their own (settings baseline, update
// state, state revision, request sequence) may also be read without the core mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/client_rewrite_hooks.hpp"
#include "core/codex_session_history.hpp"
#include "core/command_line.hpp"
#include "core/core_lock.hpp"
#include "core/running_gateway.hpp"
#include "core/settings.hpp"
#include "core/stop_notifier.hpp"
#include "platform/file_lock.hpp"

// The subscription state is built by the accounts folder above the core; the core
// only holds it for the run and never looks inside.
namespace qv::accounts {
struct SubscriptionStores;
}

namespace qv::core {

namespace fs = std::filesystem;

class SharedCore;
class ClientEnabledInference;

// The update record: the state object the pages receive unchanged, with what the
// last successful check chose and the generation that tells overlapping work
// apart: a check, a decline or a download start moves it, and work that finds it
// moved when it comes back writes nothing.
struct UpdateState {
  boost::json::object state;
  boost::json::value file;     // the release file entry chosen by the last check, or null
  boost::json::value release;  // the verified payload of the last check, or null
  std::uint64_t generation = 0;
  bool installing = false;
};

// The update state shared with the update tasks, behind a lock of its own that is
// held only for short sections, never across a network exchange.
struct UpdateHandle {
  fs::path data_root;
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<UpdateState> state = std::make_shared<UpdateState>();  // guarded by *mutex
};

// The metadata refresh service's configuration, fixed for the life of the process.
struct MetadataConfig {
  std::string events_url;  // empty: no push stream
  std::string registry_url;
  std::chrono::milliseconds reconnect_delay{0};
  std::chrono::milliseconds refresh_interval{0};
};

// The metadata refresh service's handle; copies share the refresh lock, the stop
// flag and the stop notifier.
struct MetadataHandle {
  fs::path data_root;
  std::optional<MetadataConfig> config;  // absent: the service is off
  // Held for the whole of every refresh, before the core lock is taken.
  std::shared_ptr<CoreLock> refresh_lock = std::make_shared<CoreLock>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StopNotifier> stopped = std::make_shared<StopNotifier>();
};

// Sets the stop flag, then wakes every task of the service; never undone.
void stop_metadata_service(const MetadataHandle& service);

struct StateRevision {
  std::uint64_t count = 0;
  boost::json::value last;  // the last snapshot published, without its revision
};

// The trace dashboard's record while it runs. The core only holds it and lets it
// go; releasing it closes the dashboard.
class DashboardSlot {
 public:
  virtual ~DashboardSlot() = default;
};

struct Vorna {
  fs::path data_root;
  bool isolated = false;
  Settings settings;
  std::optional<std::string> settings_load_error;

  std::mutex settings_baseline_mutex;
  std::optional<std::string> settings_baseline;  // guarded by settings_baseline_mutex

  // Loaded once at open and kept for the run; null only when the open step was not given.
  std::shared_ptr<accounts::SubscriptionStores> subscription_stores;

  UpdateHandle updates;
  MetadataHandle metadata;
  // The writers of the clients that use a connection directly; never null.
  std::shared_ptr<const ClientRewriteHooks> client_rewrites = std::make_shared<const ClientRewriteHooks>();
  // Moves the Codex session history between providers; empty until the program
  // registers the trace store's service.
  CodexSessionHistory codex_session_history;
  // Whether a client without a clientEnabled choice takes part; null until the
  // client integration gives it.
  std::shared_ptr<const ClientEnabledInference> client_inference;
  // Changed whenever the registry capability cache is replaced or the model
  // caches are repaired; a model fetch compares them to refuse a late result.
  std::uint64_t metadata_revision = 0;
  std::uint64_t model_cache_repair_revision = 0;
  std::optional<std::string> startup_recovery_error;
  // Set when a client route change failed and so did putting the previous route
  // back; shown as the snapshot's last error, and the gateway refuses to start with
  // it. Nothing clears it while the program runs.
  std::optional<std::string> pending_client_repair;
  std::optional<std::string> preference_error;
  std::shared_ptr<std::atomic<std::uint64_t>> request_sequence = std::make_shared<std::atomic<std::uint64_t>>(0);

  std::mutex state_revision_mutex;
  StateRevision state_revision;  // guarded by state_revision_mutex

  std::optional<platform::FileLock> lock_file;
  std::function<void()> background_task_abort;  // empty: no background task
  bool resetting = false;
  // The running trace dashboard; absent until its address is first asked for.
  std::unique_ptr<DashboardSlot> dashboard;
  // The running gateway, present exactly while it runs. The program's start and stop
  // fill and empty it; a change of the clients' connections while it runs takes it
  // out for the length of the change and always puts it back.
  std::shared_ptr<RunningGateway> running_gateway;
};

// The shared core: one allocation holding the core lock and the state behind it.
class SharedCore {
 public:
  explicit SharedCore(std::unique_ptr<Vorna> state) : state_(std::move(state)) {}

  // Runs `work` while holding the core lock, taken by blocking this thread.
  template <typename Work>
  auto with(Work&& work) {
    CoreLock::Hold hold = lock_.lock_blocking();
    return work(*state_);
  }

  // The core lock for coroutines; the state may be used while the hold lives.
  net::Awaitable<CoreLock::Hold> lock() { return lock_.lock(); }
  // The same lock taken by blocking this thread, for start-up and exit.
  CoreLock::Hold lock_blocking() { return lock_.lock_blocking(); }
  // The lock when it is free now; for callers that must never wait (the exit request).
  std::optional<CoreLock::Hold> try_lock() { return lock_.try_lock(); }
  Vorna& state_while_held(const CoreLock::Hold& hold) {
    (void)hold;
    return *state_;
  }
  const CoreLock& core_lock() const { return lock_; }

 private:
  CoreLock lock_;
  std::unique_ptr<Vorna> state_;  // guarded by lock_
};

using CoreHandle = std::shared_ptr<SharedCore>;

// The places of the start-up recovery chain, in the order they run.
enum class RecoveryPlace {
  claude_desktop_transaction = 1,
  claude_path_ledger = 2,
  legacy_client_configs = 3,
  recovery_evidence = 4,
  unclean_gateway_stop = 5,
  legacy_gateway_files = 6,  // the core's own step
  copilot_direct_routes = 7,
};

// Work of the subsystems above the core that the opening runs at its fixed places.
// The program hands it to the one call; an unset step is skipped and the core then
// holds that subsystem's "absent" state.
struct OpenSteps {
  // Opens the trace store once the settings are read; a failure ends the open.
  std::function<std::expected<void, std::string>(const Vorna&)> open_trace_store;
  // Reads the account stores once the trace store is open; fills
  // subscription_stores, and a failure (a damaged store) ends the open.
  std::function<std::expected<void, std::string>(Vorna&)> load_subscription_stores;
  // The start-up recovery chain of client edits, each step at its place; the first
  // failure becomes startup_recovery_error and the remaining steps are skipped.
  // The previous edition's gateway files are the core's own step between the
  // unclean gateway stop and the Copilot direct routes.
  std::map<RecoveryPlace, std::function<std::expected<void, std::string>(Vorna&)>> startup_recovery;
  // Claude Code's settings file as the client integration's ledgers name it, for the
  // core's own clean-up; unset: settings.json in the Claude configuration folder.
  std::function<fs::path(const Vorna&)> claude_settings_path;
};

// Opens the data folder for this process. `command_line` is the process's own: the
// isolated mode and the metadata switches are read from it.
std::expected<CoreHandle, std::string> open_vorna(const fs::path& data_root, const CommandLine& command_line,
                                                  const OpenSteps& steps = {});

// The core's last step at exit; never fails and may run more than once.
void release_vorna_lock(Vorna& core);

// The well-known folders as this core sees them (isolated runs keep every client
// folder inside the data folder; the settings may move traces, logs and Claude Code).
fs::path codex_home(const Vorna& core);
fs::path codex_config_path(const Vorna& core);
fs::path claude_home(const Vorna& core);
fs::path traces_dir(const Vorna& core);
fs::path logs_dir(const Vorna& core);

// The process id a data folder's lock names, for diagnostics and tests.
std::optional<std::uint32_t> lock_owner_pid(const fs::path& data_root);

}  // namespace qv::core
