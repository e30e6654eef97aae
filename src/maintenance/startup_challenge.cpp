/*
 * Runs both ends of a start-up handshake that passes through files in a folder named after a
 * random nonce. On the updater's side, await_update_ready makes the folder, writes challenge.json
 * with the nonce, real path and digest of the program, starts it with folder and nonce in its
 * environment, and polls. On the started program's side, confirm_update_startup compares the
 * challenge with its own path and digest and puts ready.json in place. The updater accepts that
 * receipt if nonce, pid and digest match, and writes confirmed.json once it has held for a second.
 * Both sides share the folder check and the size-limited JSON reader.
 */
#include "maintenance/startup_challenge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <boost/json/object.hpp>

#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/random_id.hpp"
#include "core/sha256.hpp"
#include "maintenance/messages.hpp"
#include "platform/detached_start.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace qv::maintenance {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kReceiptCap = 8192;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Counted from the moment the program was started, and it includes the steady second. A receipt
// first matched at 43.5 s could be confirmed no earlier than 44.5 s, so that wait ends in the
// timeout.
constexpr auto kGiveUpAfter = std::chrono::seconds(44);
constexpr auto kSteadyFor = std::chrono::seconds(1);

// With 64 hex digits and nothing else, the nonce can hold no slash or dot, so "startup-" plus the
// nonce is one plain path component.
bool is_hex_nonce(std::string_view nonce) {
  if (nonce.size() != 64) return false;
  for (char c : nonce) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// A missing folder is not an OS error here: entry_info reports it as the kind "absent", which ends
// in the "not a folder" message.
std::expected<void, std::string> check_real_folder(const fs::path& folder) {
  auto info = platform::entry_info(folder);
  if (!info) return std::unexpected(core::io_error_text(info.error()));
  if (info->kind != platform::EntryKind::directory) return std::unexpected(msg::kReceiptDirNotFolder);
  return {};
}

// A value that is no object, a missing field and a field of another type all give nullopt. Callers
// compare the result directly with a string, so each of these counts as a mismatch.
std::optional<std::string> text_field(const json::value& value, std::string_view name) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* field = object->if_contains(name);
  if (field == nullptr || !field->is_string()) return std::nullopt;
  return std::string(field->as_string());
}

// Boost.JSON parses a number such as 4321 as a signed integer, while a value set from
// std::uint64_t stays unsigned, so both forms are accepted. Negative numbers give nullopt.
std::optional<std::uint64_t> pid_field(const json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* field = object->if_contains("pid");
  if (field == nullptr) return std::nullopt;
  if (field->is_uint64()) return field->as_uint64();
  if (field->is_int64() && field->as_int64() >= 0) return static_cast<std::uint64_t>(field->as_int64());
  return std::nullopt;
}

// A negative code is shown as its 32 bits in hex: -1 becomes 0xffffffff, while 3 stays "exit code:
// 3".
std::string exit_code_text(int code) {
  if (code >= 0) return "exit code: " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(code));
  return std::string("exit code: ") + hex;
}

// The order of the keys matters: confirm_update_startup recognises its own earlier receipt by
// comparing the serialised text.
std::string receipt_text(std::string_view nonce, std::uint32_t pid, std::string_view sha256) {
  json::object receipt;
  receipt["nonce"] = nonce;
  receipt["pid"] = static_cast<std::uint64_t>(pid);
  receipt["sha256"] = sha256;
  return core::write_json(receipt);
}

}  // namespace

std::expected<json::value, std::string> read_startup_receipt(const fs::path& path) {
  auto info = platform::entry_info(path);
  if (!info) return std::unexpected(core::io_error_text(info.error()));
  if (info->kind != platform::EntryKind::regular || info->size > kReceiptCap) {
    return std::unexpected(msg::kReceiptFileInvalid);
  }
  // The cap is applied again while reading, because the file can grow after entry_info measured
  // it.
  auto read = platform::read_regular(path, kReceiptCap);
  if (!read) {
    if (read.error().kind == platform::ReadError::Kind::os) return std::unexpected(core::io_error_text(read.error().code));
    return std::unexpected(msg::kReceiptFileInvalid);
  }
  // A read without error but without contents is reported as a missing file, which can happen when
  // the file goes away after the check above.
  if (!*read) return std::unexpected(core::io_error_text(ENOENT));
  auto parsed = core::parse_json(**read);
  if (!parsed) return std::unexpected(msg::kReceiptContentsInvalid);
  return std::move(*parsed);
}

std::expected<void, std::string> check_startup_receipt_dir(const fs::path& folder, std::string_view nonce) {
  // The name is tested on the text alone before the disk is touched. A trailing slash makes
  // filename() empty and is therefore refused.
  if (!is_hex_nonce(nonce) || !folder.is_absolute() || folder.filename() != "startup-" + std::string(nonce) ||
      folder.parent_path().filename() != "updates") {
    return std::unexpected(msg::kReceiptDirInvalid);
  }
  if (auto checked = check_real_folder(folder); !checked) return checked;
  return check_real_folder(folder.parent_path());
}

std::expected<std::uint32_t, std::string> await_update_ready(const core::UpdateLaunch& launch,
                                                             const fs::path& new_executable,
                                                             const fs::path& download_dir) {
  if (auto checked = core::check_portable_exe_path(new_executable); !checked) return std::unexpected(checked.error());
  // Links are resolved up front because the started program compares this path with that of its
  // own executable.
  auto executable = platform::real_path(new_executable);
  if (!executable) return std::unexpected(core::io_error_text(executable.error()));
  auto downloads = platform::real_path(download_dir);
  if (!downloads) return std::unexpected(core::io_error_text(downloads.error()));

  const std::string nonce = core::random_hex(32);
  const fs::path folder = *downloads / ("startup-" + nonce);
  // mkdir makes one level and fails if the name exists, so a folder from another start is never
  // reused. The check that follows also requires the resolved download folder to be named
  // "updates".
  if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(core::io_error_text(errno));
  if (auto checked = check_startup_receipt_dir(folder, nonce); !checked) return std::unexpected(checked.error());

  // When the launch carries an open descriptor, the digest is taken from it, since the same
  // descriptor is handed over as exec_fd below. Otherwise the file is read by its path.
  auto expected_sha = launch.program_fd >= 0 ? core::file_sha256_hex(launch.program_fd)
                                             : core::file_sha256_hex(*executable);
  if (!expected_sha) return std::unexpected(expected_sha.error());
  json::object challenge;
  challenge["nonce"] = nonce;
  challenge["executable"] = executable->string();
  challenge["sha256"] = *expected_sha;
  const std::string challenge_text = core::write_json(challenge);
  if (auto written = platform::write_file_truncate(folder / "challenge.json", challenge_text); !written) {
    return std::unexpected(core::io_error_text(written.error()));
  }

  platform::DetachedStart start;
  start.argv.push_back(launch.program.string());
  start.argv.insert(start.argv.end(), launch.args.begin(), launch.args.end());
  start.exec_fd = launch.program_fd;
  start.working_directory = launch.working_dir;
  // The third variable holds the digest of the challenge.json text, not of the program; the
  // program's digest travels inside that file.
  start.set_env = {{kReadyDirVariable, folder.string()},
                   {kReadyNonceVariable, nonce},
                   {kExpectedShaVariable, core::sha256_hex(challenge_text)}};
  auto started = platform::start_detached(start);
  if (!started) return std::unexpected(std::string(msg::kUpdateStartFailed) + core::io_error_text(started.error()));
  const auto pid = static_cast<std::uint32_t>(*started);
  const auto start_time = Clock::now();
  std::optional<Clock::time_point> first_match;

  for (;;) {
    // Tested before the receipt in every round, so a program that wrote a valid receipt and then
    // ended, even within the steady second, still counts as failed.
    if (auto code = platform::started_program_exit_code(*started)) {
      return std::unexpected(std::string(msg::kNewProgramExitedPrefix) + exit_code_text(*code) +
                             msg::kNewProgramExitedSuffix);
    }
    const fs::path ready = folder / "ready.json";
    auto ready_info = platform::entry_info(ready);
    if (!ready_info) return std::unexpected(core::io_error_text(ready_info.error()));
    // An absent file just means waiting on. One that is present but unreadable or wrong ends the
    // wait at once, which relies on the writer renaming a complete file into place.
    if (ready_info->kind != platform::EntryKind::absent) {
      auto receipt = read_startup_receipt(ready);
      if (!receipt) return std::unexpected(receipt.error());
      const bool nonce_ok = text_field(*receipt, "nonce") == nonce;
      const bool sha_ok = text_field(*receipt, "sha256") == *expected_sha;
      // The pid must be that of the process started above, so a receipt written by some other
      // process is refused even with the right nonce and digest.
      if (!nonce_ok || !sha_ok || pid_field(*receipt) != std::optional<std::uint64_t>(pid)) {
        return std::unexpected(msg::kReadyMismatch);
      }
      if (!first_match) {
        auto again = core::file_sha256_hex(*executable);
        if (!again) return std::unexpected(again.error());
        if (*again != *expected_sha) return std::unexpected(msg::kChangedDuringStart);
        first_match = Clock::now();
      } else if (Clock::now() - *first_match >= kSteadyFor) {
        auto again = core::file_sha256_hex(*executable);
        if (!again) return std::unexpected(again.error());
        if (*again != *expected_sha) return std::unexpected(msg::kChangedAfterConfirm);
        if (auto written = platform::write_file_truncate(folder / "confirmed.json", core::write_json(*receipt));
            !written) {
          return std::unexpected(core::io_error_text(written.error()));
        }
        return pid;
      }
    }
    if (Clock::now() - start_time > kGiveUpAfter) return std::unexpected(msg::kReadyTimeout);
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::expected<void, std::string> confirm_update_startup() {
  const char* dir_value = std::getenv(kReadyDirVariable);
  const char* nonce_value = std::getenv(kReadyNonceVariable);
  if (dir_value == nullptr && nonce_value == nullptr) return {};
  // One variable without the other is an error, not an ordinary start.
  if (dir_value == nullptr || nonce_value == nullptr) return std::unexpected(msg::kIncompleteChallenge);
  const fs::path folder(dir_value != nullptr ? dir_value : "");
  const std::string nonce(nonce_value != nullptr ? nonce_value : "");
  if (auto checked = check_startup_receipt_dir(folder, nonce); !checked) return checked;
  auto challenge = read_startup_receipt(folder / "challenge.json");
  if (!challenge) return std::unexpected(challenge.error());

  const auto executable_text = text_field(*challenge, "executable");
  if (!executable_text) return std::unexpected(msg::kStartupExecutableMissing);
  const fs::path challenged_executable(*executable_text);
  auto own = platform::current_executable();
  if (!own) return std::unexpected(core::io_error_text(own.error()));
  auto challenged = platform::real_path(challenged_executable);
  auto own_sha = core::file_sha256_hex(*own);
  if (!own_sha) return std::unexpected(own_sha.error());
  const bool nonce_ok = text_field(*challenge, "nonce") == nonce;
  const bool sha_ok = text_field(*challenge, "sha256") == *own_sha;
  // A challenged path that could not be resolved counts as a mismatch. It is tested first because
  // the next operand dereferences it.
  if (!challenged || *challenged != *own || !nonce_ok || !sha_ok) return std::unexpected(msg::kChallengeMismatch);

  const std::string receipt = receipt_text(nonce, platform::current_pid(), *own_sha);
  const fs::path ready = folder / "ready.json";
  auto ready_info = platform::entry_info(ready);
  if (!ready_info) return std::unexpected(core::io_error_text(ready_info.error()));
  if (ready_info->kind != platform::EntryKind::absent) {
    auto existing = read_startup_receipt(ready);
    if (!existing) return std::unexpected(existing.error());
    // The text contains the pid, so a repeated call in the same process matches, while a second
    // process given the same challenge gets the error below.
    if (core::write_json(*existing) == receipt) return {};
    return std::unexpected(msg::kOtherProgramConfirmed);
  }
  const fs::path temp = folder / "ready.tmp";
  auto file = platform::create_exclusive(temp, 0600);
  if (!file) return std::unexpected(core::io_error_text(file.error()));
  if (auto written = platform::write_all(file->get(), receipt); !written) {
    return std::unexpected(core::io_error_text(written.error()));
  }
  // Sync and close come before the rename, so ready.json never appears half written; the waiting
  // updater would take an incomplete receipt as a final failure.
  if (auto synced = platform::sync_fd(file->get()); !synced) return std::unexpected(core::io_error_text(synced.error()));
  if (int closed = file->close(); closed != 0) return std::unexpected(core::io_error_text(closed));
  if (auto moved = platform::rename_replace(temp, ready); !moved) {
    return std::unexpected(core::io_error_text(moved.error()));
  }
  return {};
}

}  // namespace qv::maintenance
