#include "operations/reset_operations.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>

#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/vorna.hpp"
#include "maintenance/reset_preparation.hpp"
#include "maintenance/reset_worker.hpp"
#include "net/blocking_pool.hpp"
#include "operations/core_dispatcher.hpp"
#include "operations/messages.hpp"
#include "operations/operation_gate.hpp"
#include "operations/shell.hpp"
#include "platform/process.hpp"

namespace qv::operations {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResetResultFile = "application-reset-result.json";
// The result lists every archived entry; a file beyond this is not the worker's.
constexpr std::uint64_t kResetResultCap = core::kCap16MiB;

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

struct StoredResult {
  std::string bytes;
  json::value parsed;
};

// The result file as read now: none when absent, or a read or parse message.
std::expected<std::optional<StoredResult>, std::string> read_reset_result(const core::Vorna& core) {
  auto read = core::read_regular_file(core.data_root / kResetResultFile, kResetResultCap);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::nullopt;
  auto parsed = core::parse_json(**read);
  if (!parsed) return std::unexpected(parsed.error());
  return StoredResult{std::move(**read), std::move(*parsed)};
}

OperationResult get_reset_result(CoreCall& call) {
  auto stored = read_reset_result(call.core);
  if (!stored) return fail(stored.error());
  if (!*stored) return json::value(nullptr);
  return std::move((*stored)->parsed);
}

// Written back against the bytes read, so that a result the worker or anyone else
// replaced meanwhile is never marked as seen in its place.
OperationResult ack_reset_result(CoreCall& call) {
  auto stored = read_reset_result(call.core);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(msg::kResetResultMissing);
  json::value& result = (*stored)->parsed;
  const json::value& at_ms = core::member_or_null(result, "atMs");
  if (!result.is_object() || at_ms.is_null() || core::member_or_null(call.first, "atMs") != at_ms) {
    return fail(msg::kResetResultChanged);
  }
  result.get_object()["noticeSeen"] = true;
  auto written = core::replace_file_guarded(call.core.data_root / kResetResultFile, (*stored)->bytes,
                                            core::write_json(result));
  if (!written) return fail(written.error());
  return json::value(nullptr);
}

// An absolute path of an existing folder none of whose components is a link.
bool is_plain_folder(const json::value& path_value) {
  if (!path_value.is_string()) return false;
  const fs::path path(std::string(path_value.get_string()));
  if (!path.is_absolute()) return false;
  fs::path reached;
  std::error_code ec;
  for (const fs::path& part : path.lexically_normal()) {
    if (part.empty()) continue;
    reached /= part;
    const fs::file_status status = fs::symlink_status(reached, ec);
    if (ec || fs::is_symlink(status)) return false;
  }
  return fs::is_directory(fs::symlink_status(reached, ec)) && !ec;
}

// The main window's acknowledgement: the result must still be the one the page
// showed, and its backup folder is opened first when asked, so that a folder that
// cannot be shown leaves the notice for the user to see again.
net::Awaitable<OperationResult> acknowledge_from_window(const Registries& registries, OwnCall& call) {
  auto reading = dispatch_core_locked(registries, call.core, call.above, "getApplicationResetResult", {});
  OperationResult stored = co_await std::move(reading);
  if (!stored) co_return stored;
  const json::value at_ms = core::member_or_null(*stored, "atMs");
  if (at_ms.is_null() || call.first != at_ms) co_return fail(msg::kResetRecordChanged);

  if (call.args.size() > 1 && call.args[1] == json::value(true)) {
    const json::value backup = core::member_or_null(*stored, "backupPath");
    Shell* shell = call.shell;
    auto opening = net::await_blocking<std::expected<void, std::string>>(
        [backup, shell]() -> std::expected<void, std::string> {
          if (!is_plain_folder(backup)) return std::unexpected(std::string(msg::kBackupFolderUnavailable));
          return shell->open_in_explorer(fs::path(std::string(backup.get_string())));
        });
    if (auto opened = co_await std::move(opening); !opened) co_return fail(opened.error());
  }
  auto acknowledging = dispatch_core_locked(registries, call.core, call.above, "ackApplicationResetResult",
                                            json::array{json::object{{"atMs", at_ms}}});
  OperationResult acknowledged = co_await std::move(acknowledging);
  if (!acknowledged) co_return acknowledged;
  co_return json::value(nullptr);
}

const json::value* reset_flag(const json::value& first) {
  const json::value* flag = first.is_object() ? first.get_object().if_contains("resetClientConfigs") : nullptr;
  return flag != nullptr && flag->is_bool() ? flag : nullptr;
}

// The line mode resets only in an isolated verification run, and leaves launch at
// login, the web view and the process alone.
bool isolated_line_mode(const core::Vorna& core) {
  if (!core.isolated) return false;
  const auto arguments = platform::process_arguments();
  return std::ranges::find(arguments, "--rpc") != arguments.end();
}

net::Awaitable<OperationResult> reset_from_line(CoreCall& call, maintenance::ResetProcessSource process) {
  if (!isolated_line_mode(call.core)) co_return fail(msg::kResetNeedsMainWindow);
  const json::value* flag = reset_flag(call.first);
  if (flag == nullptr) co_return fail(msg::kInvalidResetOptions);
  auto preparing = maintenance::prepare_application_reset(call.core, call.above, flag->get_bool(), std::move(process));
  auto job = co_await std::move(preparing);
  if (!job) co_return fail(std::move(job.error()));
  auto starting = maintenance::start_reset_worker(call.core, std::move(*job));
  auto started = co_await std::move(starting);
  if (!started) co_return fail(std::move(started.error()));
  mark_reset_committed();
  co_return json::value(std::move(*started));
}

// Launch at login switched off for the reset: whether it was registered before.
std::expected<bool, std::string> switch_off_launch_at_login(Shell& shell) {
  auto registered = shell.launch_at_login_registered();
  if (!registered) return std::unexpected(std::string(msg::kLaunchAtLoginNotCleared));
  if (!*registered) return false;
  if (auto removed = shell.set_launch_at_login(false); !removed) {
    // A removal that failed half-way must not leave the registration gone.
    (void)shell.set_launch_at_login(true);
    return std::unexpected(std::string(msg::kLaunchAtLoginNotCleared));
  }
  return true;
}

// The main window's reset. The gate has handed out the reset ticket, so nothing
// else runs; every step before the worker's ready line can still fail, so the only
// changes made before it are undone on failure (launch at login) and the web
// view's stored data is cleared only once the worker owns the reset.
net::Awaitable<OperationResult> reset_from_window(OwnCall& call, maintenance::ResetProcessSource process) {
  const json::value* flag = reset_flag(call.first);
  if (flag == nullptr) co_return fail(msg::kInvalidResetOptions);
  core::MetadataHandle service;
  bool isolated = false;
  {
    core::CoreLock::Hold hold = co_await call.core->lock();
    const core::Vorna& state = call.core->state_while_held(hold);
    service = state.metadata;
    isolated = state.isolated;
  }
  // A running refresh ends first, and none starts while the data is handed over.
  core::CoreLock::Hold serial = co_await service.refresh_lock->lock();

  std::expected<maintenance::Job, std::string> job;
  {
    core::CoreLock::Hold hold = co_await call.core->lock();
    auto preparing = maintenance::prepare_application_reset(call.core->state_while_held(hold), call.above,
                                                            flag->get_bool(), std::move(process));
    job = co_await std::move(preparing);
  }
  if (!job) co_return fail(std::move(job.error()));

  Shell* shell = call.shell;
  bool login_was_registered = false;
  if (!isolated) {
    auto switching = net::await_blocking<std::expected<bool, std::string>>(
        [shell] { return switch_off_launch_at_login(*shell); });
    auto switched = co_await std::move(switching);
    if (!switched) co_return fail(std::move(switched.error()));
    login_was_registered = *switched;
  }

  std::expected<json::object, std::string> started;
  {
    core::CoreLock::Hold hold = co_await call.core->lock();
    auto starting = maintenance::start_reset_worker(call.core->state_while_held(hold), std::move(*job));
    started = co_await std::move(starting);
  }
  if (!started) {
    if (login_was_registered) {
      auto restoring = net::await_blocking<std::expected<void, std::string>>(
          [shell] { return shell->set_launch_at_login(true); });
      (void)co_await std::move(restoring);
    }
    co_return fail(std::move(started.error()));
  }
  mark_reset_committed();

  // The worker moves the data once this process has ended: the browsing data goes
  // now, and a failure to clear it no longer stops a reset that is under way.
  auto clearing = call.shell->clear_browsing_data(std::string(kMainWindowLabel), true);
  if (auto cleared = co_await std::move(clearing); !cleared) {
    std::cerr << cleared.error() << std::endl;
  }
  core::stop_metadata_service(service);
  call.shell->request_exit(0);
  co_return json::value(std::move(*started));
}

}  // namespace

void add_reset_arms(Registries& registries, maintenance::ResetProcessSource process) {
  registries.core.add_arm("resetApplication",
                          [process](CoreCall& call) { return reset_from_line(call, process); });
  registries.window.add_arm("resetApplication",
                            [process](OwnCall& call) { return reset_from_window(call, process); });
  registries.core.add_arm("getApplicationResetResult", blocking_arm(get_reset_result));
  registries.core.add_arm("ackApplicationResetResult", blocking_arm(ack_reset_result));
  registries.window.add_arm("acknowledgeApplicationResetResult", [&registries](OwnCall& call) {
    return acknowledge_from_window(registries, call);
  });
}

}  // namespace qv::operations
