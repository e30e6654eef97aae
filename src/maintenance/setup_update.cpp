/*
 * Replaces the installed program by running a setup package silently, then starts the new program
 * and leaves the outcome as JSON beside the updater's own executable. run_setup_update calls
 * install, which reads the request, waits for the old process, checks the package, keeps a backup,
 * runs the setup, checks what it left and starts the result. The order carries the guarantees: the
 * package is hashed before it runs, and the installed program is hashed and copied while it is
 * still the old one. A failed step returns its message at once, and that message becomes the
 * result's error text.
 */
#include "maintenance/setup_update.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/json/object.hpp>

#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/portable_update.hpp"
#include "core/start_up_messages.hpp"
#include "maintenance/installation.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/startup_challenge.hpp"
#include "maintenance/update_install.hpp"
#include "platform/executable_file.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace qv::maintenance {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// One minute for the old program to end; past that the update is refused with nothing replaced.
constexpr std::chrono::milliseconds kParentWait{60'000};
constexpr std::string_view kIsolatedMarker = ".qel-tarn-vorna";
constexpr std::string_view kIsolatedMarkerText = "isolated-tarn-vorna-v1\n";

template <typename T>
using Result = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

struct Request {
  fs::path setup;
  fs::path installed;
  std::string expected_sha256;
  std::string expected_version;
  std::uint32_t parent_pid = 0;
};

// Collects the switches and reports the first one missing. The setup path may come out empty here;
// the folder comparison in install then refuses it.
Result<Request> read_request(const core::CommandLine& command_line) {
  Request request;
  request.setup = command_line.arg_value("--install-setup-update").value_or("");
  auto installed = command_line.arg_value("--replace-executable");
  if (!installed) return fail(msg::kMissingUpdateTarget);
  auto sha = command_line.arg_value("--expected-sha256");
  if (!sha) return fail(msg::kMissingChecksum);
  auto version = command_line.arg_value("--expected-version");
  if (!version) return fail(msg::kMissingVersion);
  auto pid = command_line.arg_value("--parent-pid");
  if (!pid) return fail(msg::kMissingParent);
  const char* end = pid->data() + pid->size();
  auto [stop, error] = std::from_chars(pid->data(), end, request.parent_pid);
  // The whole text must be a number that fits 32 bits: "4120" passes, "4120x" stops before the
  // end, and "4294967296" is out of range. Zero passes here and is refused in install.
  if (pid->empty() || error != std::errc() || stop != end) return fail(core::msg::kProcessIdInvalid);
  request.installed = *installed;
  request.expected_sha256 = *sha;
  request.expected_version = *version;
  return request;
}

Result<std::string> hash_of(const fs::path& path) { return core::file_sha256_hex(path); }

// The installed program's backup beside it, named by the first 16 digits of its
// SHA-256. A backup left by an earlier attempt that holds exactly these bytes is
// the same backup and is kept; any other file of that name stops the update.
Result<fs::path> keep_backup(const fs::path& installed, std::string& installed_sha) {
  // The hash and the copy below both read through this one descriptor, so the backup is made from
  // the file that was hashed even if the path is given another file in between.
  auto fd = platform::open_program_file(installed);
  if (!fd) return fail(core::io_error_text(fd.error()));
  auto sha = core::file_sha256_hex(fd->get());
  if (!sha) return fail(sha.error());
  // Handed out as well as used here, because install compares the backup with it again after the
  // setup has run.
  installed_sha = *sha;
  const fs::path backup = core::recovery_backup_path(installed, *sha);
  if (auto existing = hash_of(backup); existing && *existing == *sha) return backup;
  auto info = platform::entry_info(installed);
  if (!info) return fail(core::io_error_text(info.error()));
  if (auto copied = platform::copy_executable_into_place(fd->get(), backup, info->mode); !copied) {
    return fail(msg::kBackupUnkeepable + core::io_error_text(copied.error()));
  }
  // The copy is read back from disk and hashed, so the setup starts only once a backup with the
  // right bytes exists.
  auto copy_sha = hash_of(backup);
  if (!copy_sha || *copy_sha != *sha) return fail(msg::kBackupVerifyFailed);
  return backup;
}

fs::path setup_log_path(const fs::path& setup) {
  fs::path log = setup;
  // Replaces the last extension only: "app-1.2.exe" gives "app-1.2.install.log" in the same
  // folder.
  return log.replace_extension("install.log");
}

// The data-root switch the old program ran with, passed on to the new one; an
// isolated root must still be one, and a verification run's restart goes on
// verifying.
Result<std::vector<std::string>> restart_root_args(const core::CommandLine& command_line) {
  auto args = root_switch_args(command_line);
  // Errors, an empty list and other root switches go back unchanged. Past this line the first
  // entry is --vorna-root, and the line below relies on its value being the second.
  if (!args || args->empty() || args->front() != "--vorna-root") return args;
  const fs::path root = (*args)[1];
  // The limit is one byte above the marker's 23, so a longer file can't match by its beginning
  // alone.
  auto marker = platform::read_regular(root / kIsolatedMarker, kIsolatedMarkerText.size() + 1);
  if (!marker || !*marker || **marker != kIsolatedMarkerText) return fail(msg::kIsolatedRestartInvalid);
  if (command_line.has("--smoke-setup-restart")) {
    args->insert(args->end(), {"--smoke", "--smoke-setup-restart", "--smoke-exit"});
  }
  return args;
}

// Gives the process id of the restarted program. Up to the backup the steps only check and wait;
// from the setup run on, a failure can leave the new program installed, with the backup still
// beside it.
Result<std::uint32_t> install(const core::CommandLine& command_line, const platform::InstallationHost& host,
                              const fs::path& own) {
  auto request = read_request(command_line);
  if (!request) return fail(request.error());
  const fs::path& installed = request->installed;

  const fs::path updates = own.parent_path();
  // The package must lie in the same folder as this updater, and that folder must be named
  // "updates".
  if (request->setup.parent_path() != updates || updates.filename() != "updates") {
    return fail(msg::kSetupUpdatePathMismatch);
  }
  if (auto registered = check_setup_uninstall_registration(host, installed); !registered) {
    return fail(registered.error());
  }
  // Waiting for its own process could only end by running out of time, so that id is refused along
  // with zero.
  if (request->parent_pid == 0 || request->parent_pid == host.own_pid()) return fail(msg::kInvalidUpdateProcess);
  auto ended = host.wait_for_exit(request->parent_pid, kParentWait);
  if (!ended) return fail(msg::kParentExitUnknown);
  // The wait covers just the one process named in the request; the search after it catches other
  // copies started from the installed path.
  if (!*ended || find_running_copies(host, installed)) return fail(msg::kSetupParentStillRunning);

  if (auto identity = check_setup_identity(host, request->setup, request->expected_version); !identity) {
    return fail(identity.error());
  }
  auto setup_sha = hash_of(request->setup);
  if (!setup_sha) return fail(setup_sha.error());
  // Compared right before the backup and the run, after the wait of up to a minute, during which
  // the package could have changed.
  if (*setup_sha != request->expected_sha256) return fail(msg::kSetupPackageModified);

  std::string installed_sha;
  auto backup = keep_backup(installed, installed_sha);
  if (!backup) return fail(backup.error());

  const fs::path log = setup_log_path(request->setup);
  auto setup_exit = host.run_hidden(request->setup, {"/S", "/LOG=" + log.string()});
  if (!setup_exit) return fail(setup_exit.error());
  // An exit code other than 0 ends the update, and the message carries both the code and the log's
  // path.
  if (*setup_exit != 0) {
    return fail(msg::kSetupFailedPrefix + std::to_string(*setup_exit) + msg::kSetupFailedSuffix + log.string());
  }

  // Asked a second time because the setup may have rewritten the registration since the first
  // check.
  if (auto registered = check_setup_uninstall_registration(host, installed); !registered) {
    return fail(registered.error());
  }
  auto info = platform::entry_info(installed);
  // Exit code 0 is not taken as proof: the registered version must be the requested one and a
  // regular file must stand at the installed path.
  if (host.registration_value("Version") != request->expected_version || !info ||
      info->kind != platform::EntryKind::regular) {
    return fail(msg::kSetupResultMismatch);
  }
  // What is started below is read through this descriptor: the bytes that were checked.
  auto new_fd = platform::open_program_file(installed);
  if (!new_fd) return fail(core::io_error_text(new_fd.error()));
  auto new_sha = core::file_sha256_hex(new_fd->get());
  if (!new_sha) return fail(new_sha.error());
  auto digest = host.registration_value("BinarySha256");
  if (!digest) return fail(msg::kInstalledDigestMissing);
  // Ties the file on disk to the registration: the digest registered for the program must equal
  // the hash of the bytes just read.
  if (*digest != *new_sha) return fail(msg::kSetupResultMismatch);

  // The setup has written to the installation since the backup was verified, so its bytes are
  // compared once more before the new program starts.
  auto backup_sha = hash_of(*backup);
  if (!backup_sha || *backup_sha != installed_sha) return fail(msg::kBackupChangedDuringSetup);

  // The launch borrows the descriptor that new_fd owns, so new_fd has to stay open until
  // await_update_ready has returned.
  core::UpdateLaunch launch{installed, new_fd->get(), installed.parent_path(), {}};
  if (launch.working_dir.empty()) return fail(msg::kInvalidInstallFolder);
  auto root_args = restart_root_args(command_line);
  if (!root_args) return fail(root_args.error());
  launch.args = std::move(*root_args);
  if (updates.empty()) return fail(msg::kInvalidUpdateFolder);
  return await_update_ready(launch, installed, updates);
}

}  // namespace

// Swaps the extension, so "updater.exe" leaves its result in "updater.result.json" beside it.
fs::path setup_update_result_path(const fs::path& own_executable) {
  fs::path result = own_executable;
  return result.replace_extension("result.json");
}

// Writes a result for success and failure alike, replacing an earlier one. The exit code follows
// the update alone; whether the result could be written does not change it.
int run_setup_update(const core::CommandLine& command_line, const platform::InstallationHost& host) {
  auto own = host.own_executable();
  if (!own) return 1;  // nowhere to leave the result
  auto done = install(command_line, host, *own);
  json::object record;
  if (done) {
    // The requested version can be reported as the installed one because install has compared it
    // with the registration.
    record = {{"rebootRequired", false},
              {"restartPid", *done},
              {"status", "installed"},
              {"version", command_line.arg_value("--expected-version").value_or("")}};
  } else {
    record = {{"error", done.error()}, {"status", "error"}};
  }
  (void)platform::write_file_truncate(setup_update_result_path(*own), core::write_json(record));
  return done ? 0 : 1;
}

}  // namespace qv::maintenance
