/*
 * Replaces an installed program with a new one and starts the result, driven by command-line
 * arguments. run_install_update finds its own executable, lets install do the work and turns an
 * error text into a record file and exit code 1. install checks the arguments and paths, waits for
 * the old process, renames the old program to a backup, then copies, verifies and launches. The
 * order matters, since nothing on disk changes before that rename. Restore undoes the rename when
 * the copy or its verification fails.
 */
#include "core/portable_update.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <thread>

#include "core/folders.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/sha256.hpp"
#include "core/start_up_messages.hpp"
#include "platform/executable_file.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace qv::core {
namespace {

constexpr int kMaxRunningChecks = 120;
constexpr std::string_view kIsolatedMarker = ".qel-tarn-vorna";
constexpr std::string_view kIsolatedMarkerText = "isolated-tarn-vorna-v1\n";

std::expected<std::string, std::string> required_arg_value(const CommandLine& command_line, std::string_view name) {
  auto value = command_line.arg_value(name);
  if (!value) return std::unexpected(std::string(msg::kMissingPrefix) + std::string(name));
  return *value;
}

// The whole text must be decimal digits that fit 32 bits: "12x" stops early, "-1" has no unsigned
// reading and "4294967296" is out of range, so all three are refused. "0" parses and is turned
// down later by install.
std::expected<std::uint32_t, std::string> parse_process_id(const std::string& text) {
  std::uint32_t pid = 0;
  const auto* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, pid);
  if (text.empty() || error != std::errc() || stop != end) return std::unexpected(msg::kProcessIdInvalid);
  return pid;
}

std::expected<platform::UniqueFd, std::string> open_program(const fs::path& path) {
  auto fd = platform::open_program_file(path);
  if (!fd) return std::unexpected(fd.error() == EINVAL ? std::string(msg::kPortablePathInvalid) : io_error_text(fd.error()));
  return std::move(*fd);
}

// Built only once the rename to the backup has succeeded. The call gives back the text to report,
// so a failing step can wrap it straight into its own error.
struct Restore {
  fs::path replaced;
  fs::path backup;
  // Puts the old program back; a failed rename replaces the reason for the restore.
  std::string operator()(std::string reason) const {
    std::error_code ignored;
    // The copy may have failed before it created a file, so the outcome of the removal is not
    // looked at; the rename decides.
    fs::remove(replaced, ignored);
    if (auto back = platform::rename_replace(backup, replaced); !back) return io_error_text(back.error());
    (void)platform::sync_folder(replaced.parent_path());
    return reason;
  }
};

std::expected<void, std::string> install(const CommandLine& command_line, const InstallUpdateSteps& steps,
                                         const fs::path& own_executable) {
  auto new_text = required_arg_value(command_line, "--install-update");
  if (!new_text) return std::unexpected(new_text.error());
  auto replaced_text = required_arg_value(command_line, "--replace-executable");
  if (!replaced_text) return std::unexpected(replaced_text.error());
  auto expected_sha = required_arg_value(command_line, "--expected-sha256");
  if (!expected_sha) return std::unexpected(expected_sha.error());
  auto pid_text = required_arg_value(command_line, "--parent-pid");
  if (!pid_text) return std::unexpected(pid_text.error());
  auto pid = parse_process_id(*pid_text);
  if (!pid) return std::unexpected(pid.error());

  const fs::path new_exe(*new_text);
  const fs::path replaced(*replaced_text);
  auto new_mode = check_portable_exe_path(new_exe);
  if (!new_mode) return std::unexpected(new_mode.error());
  auto old_mode = check_portable_exe_path(replaced);
  if (!old_mode) return std::unexpected(old_mode.error());

  const auto updates_dir = new_exe.parent_path();
  // A pid of 0 names no process to wait for. The new program must lie in the running program's own
  // folder, and that folder must be called "updates": /a/updates/new passes for a process run from
  // /a/updates, /a/new does not. Paths are compared by spelling, so two spellings of one folder
  // count as different.
  if (*pid == 0 || new_exe == replaced || updates_dir != own_executable.parent_path() ||
      updates_dir.filename() != "updates") {
    return std::unexpected(msg::kUpdatePathMismatch);
  }
  // Checked, copied and run through descriptors opened once: a file swapped at
  // the path after its check is never what gets installed or started.
  auto new_fd = open_program(new_exe);
  if (!new_fd) return std::unexpected(new_fd.error());
  auto new_sha = file_sha256_hex(new_fd->get());
  if (!new_sha) return std::unexpected(new_sha.error());
  // The comparison is exact and the computed digest is lowercase, so the expected one has to be
  // given in lowercase too.
  if (*new_sha != *expected_sha) return std::unexpected(msg::kUpdatePathMismatch);

  // The old program has ended once its pid is gone, a zombie, or running another program.
  auto old_program = platform::real_path(replaced);
  if (!old_program) return std::unexpected(io_error_text(old_program.error()));
  for (int checks = 0; platform::process_is_alive(*pid, *old_program); ++checks) {
    // The 120th check gives up without another sleep, so the default interval of 500 ms makes 119
    // sleeps, or about 59.5 seconds.
    if (checks + 1 >= kMaxRunningChecks) return std::unexpected(msg::kOldProgramStillRunning);
    std::this_thread::sleep_for(steps.check_interval);
  }

  // Hashed again because the wait can be long, and an open descriptor does not stop the same file
  // from being rewritten meanwhile.
  new_sha = file_sha256_hex(new_fd->get());
  if (!new_sha) return std::unexpected(new_sha.error());
  if (*new_sha != *expected_sha) return std::unexpected(msg::kUpdatePackageModified);

  auto old_sha = file_sha256_hex(replaced);
  if (!old_sha) return std::unexpected(old_sha.error());
  const fs::path backup = recovery_backup_path(replaced, *old_sha);
  auto existing = platform::entry_info(backup);
  if (!existing) return std::unexpected(io_error_text(existing.error()));
  // A backup that is already there is kept and ends the update while the old program still stands
  // at its path.
  if (existing->kind != platform::EntryKind::absent) return std::unexpected(msg::kRecoveryBackupExists);

  // From this rename until the copy lands, nothing stands at the replaced path, which is why
  // failures of copying and verifying go through restore.
  if (auto moved = platform::rename_no_replace(replaced, backup); !moved) {
    return std::unexpected(io_error_text(moved.error()));
  }
  (void)platform::sync_folder(replaced.parent_path());
  const Restore restore{replaced, backup};

  // The installed program keeps the permission bits it had.
  if (auto copied = steps.copy(new_fd->get(), replaced, *old_mode); !copied) {
    return std::unexpected(restore(copied.error()));
  }
  // Success of the copy step is not taken as proof: the file now at the replaced path is opened
  // and hashed afresh.
  auto installed_fd = open_program(replaced);
  if (!installed_fd) return std::unexpected(restore(installed_fd.error()));
  auto installed_sha = file_sha256_hex(installed_fd->get());
  if (!installed_sha) return std::unexpected(restore(installed_sha.error()));
  if (*installed_sha != *expected_sha) return std::unexpected(restore(msg::kReplacementVerifyFailed));

  UpdateLaunch launch{replaced, installed_fd->get(), replaced.parent_path(), {}};
  // Both folders are optional and are handed on in resolved form, because a relative value would
  // mean another place once the working directory is the program's own folder.
  for (auto name : {"--vorna-root", "--data-root"}) {
    auto value = command_line.arg_value(name);
    if (!value) continue;
    auto canonical = platform::real_path(*value);
    if (!canonical) return std::unexpected(io_error_text(canonical.error()));
    if (std::string_view(name) == "--vorna-root") {
      // The limit is one byte above the marker's length, so a longer file cannot pass for the
      // marker by being cut to size.
      auto marker = read_regular_file(*canonical / kIsolatedMarker, kIsolatedMarkerText.size() + 1);
      if (!marker || !*marker || **marker != kIsolatedMarkerText) return std::unexpected(msg::kIsolatedRootInvalid);
    }
    launch.args.emplace_back(name);
    launch.args.push_back(canonical->string());
  }

  auto ready = steps.await_ready ? steps.await_ready(launch, replaced, updates_dir)
                                 : UpdateDone(std::unexpected(std::string(msg::kUpdateStartUnconfirmable)));
  // The new program stays installed here, and the message carries the backup's path so that the
  // old one can be found.
  if (!ready) return std::unexpected(ready.error() + msg::kRecoveryBackupNote + backup.string());
  return {};
}

}  // namespace

InstallUpdateSteps default_install_update_steps() {
  InstallUpdateSteps steps;
  steps.own_executable = []() -> std::expected<fs::path, std::string> {
    auto path = platform::current_executable();
    if (!path) return std::unexpected(io_error_text(path.error()));
    return *path;
  };
  steps.copy = [](int from_fd, const fs::path& to, unsigned mode) -> UpdateDone {
    if (auto copied = platform::copy_executable_into_place(from_fd, to, mode); !copied) {
      return std::unexpected(io_error_text(copied.error()));
    }
    return {};
  };
  return steps;
}

std::expected<std::string, std::string> file_sha256_hex(const fs::path& path) {
  auto fd = open_program(path);
  if (!fd) return std::unexpected(fd.error());
  return file_sha256_hex(fd->get());
}

// pread takes its own offset and leaves the descriptor's position alone, so install can hash one
// descriptor twice and then copy from it without rewinding.
std::expected<std::string, std::string> file_sha256_hex(int fd) {
  Sha256 hash;
  std::array<char, 64 * 1024> block{};
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, block.data(), block.size(), offset);
    if (got < 0) {
      // An interrupted read delivered nothing, so the same offset is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(errno));
    }
    if (got == 0) return hash.hex();
    hash.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    offset += got;
  }
}

// install applies the mode of the replaced program to the copy; for the new program it needs only
// the success of this check.
std::expected<unsigned, std::string> check_portable_exe_path(const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected(msg::kPortablePathInvalid);
  auto info = platform::entry_info(path);
  if (!info) return std::unexpected(io_error_text(info.error()));
  if (info->kind != platform::EntryKind::regular || !platform::has_execute_bit(info->mode)) {
    return std::unexpected(msg::kPortablePathInvalid);
  }
  return info->mode;
}

fs::path recovery_backup_path(const fs::path& replaced, std::string_view old_sha256) {
  return replaced.parent_path() / (replaced.filename().string() + ".previous-" + std::string(old_sha256.substr(0, 16)));
}

fs::path failure_record_path(const fs::path& own_executable) {
  std::string name = own_executable.filename().string();
  // The match is case-sensitive: setup.exe gives setup.error.txt, while setup.EXE gives
  // setup.EXE.error.txt.
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return own_executable.parent_path() / (name + ".error.txt");
}

int run_install_update(const CommandLine& command_line, std::ostream& /*out*/, std::ostream& /*err*/) {
  return run_install_update(command_line, default_install_update_steps());
}

int run_install_update(const CommandLine& command_line, const InstallUpdateSteps& steps) {
  auto own = steps.own_executable();
  if (!own) return 1;  // nowhere to record the failure
  auto done = install(command_line, steps, *own);
  if (done) return 0;
  (void)platform::write_file_truncate(failure_record_path(*own), done.error());
  return 1;
}

}  // namespace qv::core
