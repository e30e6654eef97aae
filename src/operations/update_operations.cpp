/*
 * Takes an update from the check through the download to the installation, for three callers: the
 * core dispatcher, the command line and the main window. They share one update record, reached
 * through a handle that has its own mutex. The command line and window paths copy that handle
 * under the core lock and release the lock before network work. Installation needs a "ready"
 * download, confirms the release and the file again, and stops the gateway last. The window's
 * variants also send the new state out as an event, and its install starts the updater and asks
 * the application to exit.
 */
#include "operations/update_operations.hpp"

#include <sys/stat.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <utility>

#include "core/io_error.hpp"
#include "core/json_access.hpp"
#include "core/portable_update.hpp"
#include "core/running_gateway.hpp"
#include "maintenance/installation.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/release_manifest.hpp"
#include "maintenance/startup_challenge.hpp"
#include "maintenance/update_check.hpp"
#include "maintenance/update_download.hpp"
#include "maintenance/update_install.hpp"
#include "net/blocking_pool.hpp"
#include "operations/shell.hpp"
#include "platform/executable_file.hpp"
#include "platform/fs.hpp"

namespace qv::operations {
namespace json = boost::json;
namespace fs = std::filesystem;
using Source = std::shared_ptr<const maintenance::UpdateSource>;

namespace {

// Gives an empty view when the status is missing or not text, so a comparison with a status name
// simply fails. The view points into `state` and must not outlive it.
std::string_view status_of(const json::object& state) {
  const json::value* status = state.if_contains("status");
  return status != nullptr && status->is_string() ? std::string_view(status->get_string()) : std::string_view();
}

OperationResult answer(std::expected<json::object, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return json::value(std::move(*outcome));
}

// The core lock is held for the copy alone and released when this coroutine ends. The copy reaches
// the same record and mutex through its pointers, so later changes show through it too.
net::Awaitable<core::UpdateHandle> copy_handle(const core::CoreHandle& core) {
  core::CoreLock::Hold hold = co_await core->lock();
  co_return core->state_while_held(hold).updates;
}

// `source` is taken by value so that this coroutine keeps the object alive while the check works
// on a reference to it. A failed check is still a value here: the failure shows as status "error"
// in the returned object.
net::Awaitable<OperationResult> check(core::UpdateHandle handle, Source source) {
  auto checking = maintenance::run_update_check(std::move(handle), *source);
  co_return json::value(co_await std::move(checking));
}

net::Awaitable<OperationResult> download(core::UpdateHandle handle, Source source) {
  auto starting = maintenance::start_update_download(std::move(handle), *source);
  co_return answer(co_await std::move(starting));
}

// The interface's own paths: the handle is copied under the core lock, which is
// let go before the check's network exchange or the download task begins.
net::Awaitable<OperationResult> check_unlocked(OwnCall& call, Source source) {
  auto copying = copy_handle(call.core);
  core::UpdateHandle handle = co_await std::move(copying);
  auto checking = check(std::move(handle), std::move(source));
  co_return co_await std::move(checking);
}

net::Awaitable<OperationResult> decline_unlocked(OwnCall& call) {
  auto copying = copy_handle(call.core);
  core::UpdateHandle handle = co_await std::move(copying);
  // Runs on the blocking pool and without the core lock, which was released with the handle copy.
  auto declining = net::await_blocking<OperationResult>(
      [handle = std::move(handle)] { return answer(maintenance::decline_update(handle)); });
  co_return co_await std::move(declining);
}

// The update state as the windows see it, after an operation of theirs changed it.
OperationResult told(Shell* shell, OperationResult result) {
  // A refused operation sends no event; the error goes to the caller alone.
  if (result && shell != nullptr) shell->emit_event("vorna-update", *result);
  return result;
}

net::Awaitable<OperationResult> check_window(OwnCall& call, Source source) {
  auto checking = check_unlocked(call, std::move(source));
  co_return told(call.shell, co_await std::move(checking));
}

net::Awaitable<OperationResult> download_window(OwnCall& call, Source source) {
  auto copying = copy_handle(call.core);
  core::UpdateHandle handle = co_await std::move(copying);
  // The handle is copied into the download because the progress relay below needs it again.
  auto starting = download(handle, std::move(source));
  OperationResult result = told(call.shell, co_await std::move(starting));
  // Progress is relayed only when the answer says that a download is under way; any other status
  // leaves nothing to follow.
  if (result && call.shell != nullptr && result->is_object() && status_of(result->get_object()) == "downloading") {
    call.shell->relay_download_progress(std::move(handle));
  }
  co_return result;
}

net::Awaitable<OperationResult> decline_window(OwnCall& call) {
  auto declining = decline_unlocked(call);
  co_return told(call.shell, co_await std::move(declining));
}

// What the check kept of the download it offered: compared again once the
// manifest has been fetched anew, and again under the core lock.
struct KeptDownload {
  std::uint64_t generation = 0;
  std::string path;
  json::value release;
  json::value file;
};

// Copies all four values under the handle's mutex, so that they belong to the same moment of the
// record. Any status but "ready", or a path that is not text, is refused.
std::expected<KeptDownload, std::string> kept_download(const core::UpdateHandle& handle) {
  std::lock_guard lock(*handle.mutex);
  const core::UpdateState& record = *handle.state;
  const json::value* path = record.state.if_contains("downloadPath");
  if (status_of(record.state) != "ready" || path == nullptr || !path->is_string()) {
    return std::unexpected(maintenance::msg::kDownloadFirst);
  }
  return KeptDownload{record.generation, std::string(path->get_string()), record.release, record.file};
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The downloaded file itself: in the data folder's "updates", no link, and still
// the size and digest the release named.
std::expected<void, std::string> check_download_file(const core::Vorna& core, const KeptDownload& kept) {
  const fs::path path(kept.path);
  // The parent must match exactly: with the data folder /d, /d/updates/a passes while
  // /d/updates/b/a is refused.
  if (path.parent_path() != core.data_root / maintenance::kDownloadFolder) {
    return std::unexpected(maintenance::msg::kPackagePathMismatch);
  }
  auto info = platform::entry_info(path);
  if (!info) return std::unexpected(core::io_error_text(info.error()));
  if (info->kind == platform::EntryKind::link) return std::unexpected(maintenance::msg::kPackageNoLinks);
  // ELOOP from the open means a link as well, which covers one put in place after the look at the
  // entry above.
  auto fd = platform::open_program_file(path);
  if (!fd) {
    if (fd.error() == ELOOP) return std::unexpected(maintenance::msg::kPackageNoLinks);
    if (fd.error() == EINVAL) return std::unexpected(maintenance::msg::kPackageModified);
    return std::unexpected(core::io_error_text(fd.error()));
  }
  // Size and digest are both read from the open descriptor, so they describe one file even if
  // another takes over its name meanwhile.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(core::io_error_text(errno));
  auto sha256 = core::file_sha256_hex(fd->get());
  if (!sha256) return std::unexpected(sha256.error());
  const json::value* size = core::member(kept.file, "size");
  const json::value* expected_sha = core::member(kept.file, "sha256");
  const auto expected_size = core::as_unsigned(size);
  // A size or digest missing from the release counts as a mismatch. Only the release's digest is
  // lowered before comparing, so "AB" there matches a computed "ab".
  if (expected_sha == nullptr || !expected_sha->is_string() || !expected_size ||
      *expected_size != static_cast<std::uint64_t>(st.st_size) ||
      lower(std::string(expected_sha->get_string())) != *sha256) {
    return std::unexpected(maintenance::msg::kPackageModified);
  }
  return {};
}

std::string release_version(const json::value& release) {
  const json::value* version = core::member(release, "version");
  return version != nullptr && version->is_string() ? std::string(version->get_string()) : std::string();
}

}  // namespace

// Both readings of the record go through kept_download: the first fixes what is to be installed,
// the second, under the core lock, proves that it is still the same. `source` is a reference and
// must outlive the coroutine.
net::Awaitable<OperationResult> prepare_update_install(const core::CoreHandle& core, core::Subsystems& above,
                                                       const maintenance::UpdateSource& source, bool automatic) {
  auto copying = copy_handle(core);
  const core::UpdateHandle handle = co_await std::move(copying);
  auto kept = kept_download(handle);
  if (!kept) co_return std::unexpected(kept.error());

  // The manifest is fetched again without the core lock: a slow update service
  // must not stop every other operation while it answers.
  auto fetching = maintenance::fetch_release_manifest(source);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(fetched.error());
  // The whole manifest value is compared, so a change in any field counts, not only the version.
  // The new check then brings the record up to date, and the install is refused either way: with
  // the check's own error text if it failed, otherwise as a changed version.
  if (json::value(std::move(*fetched)) != kept->release) {
    auto checking = maintenance::run_update_check(handle, source);
    const json::object checked = co_await std::move(checking);
    if (status_of(checked) == "error") {
      const json::value* error = checked.if_contains("error");
      if (error != nullptr && error->is_string()) co_return std::unexpected(std::string(error->get_string()));
    }
    co_return std::unexpected(maintenance::msg::kUpdateVersionChanged);
  }

  // Held until this coroutine ends, across the waits below, so no other operation that needs the
  // core lock can come between the comparison and the gateway stop.
  core::CoreLock::Hold hold = co_await core->lock();
  core::Vorna& state = core->state_while_held(hold);
  // What was compared is what gets installed: a check, decline or download that
  // ran meanwhile moved the generation.
  auto now = kept_download(handle);
  if (!now) co_return std::unexpected(now.error());
  // With generation 4 kept and 5 found now, the install is refused even if path and release are
  // equal.
  if (now->generation != kept->generation || now->path != kept->path || now->release != kept->release) {
    co_return std::unexpected(maintenance::msg::kUpdateVersionChanged);
  }
  const bool portable = core::is_true(maintenance::update_state_snapshot(handle).if_contains("portable"));
  // The pool tasks read the core through this plain pointer. It stays valid because the coroutine
  // waits for each of them with the lock held.
  const core::Vorna* reading = &state;
  if (automatic) {
    // Nothing to tell: the automatic path drops its refusals.
    if (core::gateway_running(state)) co_return std::unexpected(std::string());
    auto deciding = net::await_blocking<bool>([reading] { return maintenance::automatic_update_allowed(*reading); });
    if (!co_await std::move(deciding)) co_return std::unexpected(std::string());
  }
  // The file is checked first; a portable program then skips the setup identity check, which
  // otherwise compares the package with the version the release names.
  auto checking = net::await_blocking<std::expected<void, std::string>>(
      [reading, kept = *kept, portable]() -> std::expected<void, std::string> {
        if (auto file = check_download_file(*reading, kept); !file) return file;
        if (portable) return {};
        const auto host = platform::make_installation_host();
        return maintenance::check_setup_identity(*host, kept.path, release_version(kept.release));
      });
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(checked.error());
  // Comes after every check that can refuse, so a refused package leaves the gateway running. A
  // stop that fails without force ends the preparation with its error.
  if (auto stopped = above.stop_gateway(state, false); !stopped) co_return std::unexpected(stopped.error());
  json::object answer = maintenance::update_state_snapshot(handle);
  answer["path"] = kept->path;
  co_return json::value(std::move(answer));
}

namespace {

// The main window's install: prepared as above, then handed to the updater, and
// the application exits so that the updater can replace it.
net::Awaitable<OperationResult> install_window(OwnCall& call, Source source, std::shared_ptr<const core::CommandLine> command_line) {
  // The core lock is released when the preparation returns, so the updater is started without it.
  auto preparing = prepare_update_install(call.core, call.above, *source);
  OperationResult prepared = co_await std::move(preparing);
  if (!prepared) co_return prepared;
  const json::value* path = prepared->is_object() ? prepared->get_object().if_contains("path") : nullptr;
  if (path == nullptr || !path->is_string()) co_return std::unexpected(maintenance::msg::kPackageInvalid);
  auto installing = net::await_blocking<std::expected<void, std::string>>(
      [command_line, path = fs::path(std::string(path->get_string())), handoff = prepared->get_object()] {
        const auto host = platform::make_installation_host();
        return maintenance::install_update(*host, *command_line, path, handoff);
      });
  if (auto installed = co_await std::move(installing); !installed) co_return std::unexpected(installed.error());
  // Asked for only after the updater was started successfully; on an error the application stays
  // open and the window gets the message.
  if (call.shell != nullptr) call.shell->request_exit(0);
  co_return json::value(nullptr);
}

net::Awaitable<OperationResult> confirm_startup(OwnCall& /*call*/) {
  auto confirming = net::await_blocking<std::expected<void, std::string>>(
      [] { return maintenance::confirm_update_startup(); });
  if (auto confirmed = co_await std::move(confirming); !confirmed) co_return std::unexpected(confirmed.error());
  co_return json::value(nullptr);
}

net::Awaitable<OperationResult> check_automatic(core::UpdateHandle handle, Source source) {
  // Only an "idle" record leads to a network check. In any other state, such as "ready", the
  // present state is the answer, so an automatic check does not disturb an offer or a download.
  if (status_of(maintenance::update_state_snapshot(handle)) != "idle") {
    co_return json::value(maintenance::update_state_snapshot(handle));
  }
  auto checking = check(std::move(handle), std::move(source));
  co_return co_await std::move(checking);
}

// Two conditions must hold: automatic updates are allowed, and the record says "available". If
// either fails, the answer is the unchanged state rather than an error.
net::Awaitable<OperationResult> download_automatic(CoreCall& call, Source source) {
  const core::UpdateHandle handle = call.core.updates;
  const core::Vorna* core = &call.core;
  // Reads declined-update.json: file work, done on the pool while the core lock is held.
  auto deciding = net::await_blocking<bool>([core] { return maintenance::automatic_update_allowed(*core); });
  const bool allowed = co_await std::move(deciding);
  if (!allowed || status_of(maintenance::update_state_snapshot(handle)) != "available") {
    co_return json::value(maintenance::update_state_snapshot(handle));
  }
  auto starting = download(handle, std::move(source));
  co_return co_await std::move(starting);
}

}  // namespace

// The same operation name can stand in several registries with different behaviour: the core arms
// use the handle of the call directly, while the line and window arms copy it under the core lock
// first. The arms share one source and one command line through shared pointers, so these live as
// long as any arm or running operation holds them.
void add_update_arms(Registries& registries, maintenance::UpdateSource given, core::CommandLine command_line) {
  const Source source = std::make_shared<const maintenance::UpdateSource>(std::move(given));
  const auto line = std::make_shared<const core::CommandLine>(std::move(command_line));
  registries.update_source = source;
  registries.core.add_arm("getUpdateState", [](CoreCall& call) -> net::Awaitable<OperationResult> {
    co_return json::value(maintenance::update_state_snapshot(call.core.updates));
  });
  registries.core.add_arm("checkForUpdates", [source](CoreCall& call) { return check(call.core.updates, source); });
  registries.core.add_arm("checkForAutomaticUpdates",
                          [source](CoreCall& call) { return check_automatic(call.core.updates, source); });
  registries.core.add_arm("downloadUpdate", [source](CoreCall& call) { return download(call.core.updates, source); });
  registries.core.add_arm("downloadAutomaticUpdate",
                          [source](CoreCall& call) { return download_automatic(call, source); });
  registries.core.add_arm("cancelUpdate", blocking_arm([](CoreCall& call) {
                            return answer(maintenance::decline_update(call.core.updates));
                          }));
  registries.line.add_arm("checkForUpdates", [source](OwnCall& call) { return check_unlocked(call, source); });
  // Stops at the preparation: the caller gets the update state with "path" added and no updater is
  // started here, unlike the window's arm of the same name.
  registries.line.add_arm("restartAndInstall", [source](OwnCall& call) {
    return prepare_update_install(call.core, call.above, *source);
  });
  registries.window.add_arm("checkForUpdates", [source](OwnCall& call) { return check_window(call, source); });
  registries.window.add_arm("downloadUpdate", [source](OwnCall& call) { return download_window(call, source); });
  registries.window.add_arm("cancelUpdate", decline_window);
  registries.window.add_arm("restartAndInstall",
                            [source, line](OwnCall& call) { return install_window(call, source, line); });
  registries.window.add_arm("confirmUpdateStartup", confirm_startup);
}

}  // namespace qv::operations
