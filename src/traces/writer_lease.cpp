/*
 * Lets one process at a time write to a trace root, by means of a file lock and a JSON record that
 * names the holder. Taking the lease checks the root and the lock file, takes the lock, clears a
 * record whose process is gone and writes a new one. The lock comes before any work on the record,
 * so processes that follow this path do not replace each other's records. The exact bytes written
 * are kept in the lease: verifying compares the file with them, and ending the lease removes the
 * file only if they still match.
 */
#include "traces/writer_lease.hpp"

#include <cerrno>
#include <cstddef>
#include <system_error>

#include <boost/json/object.hpp>

#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/random_id.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "traces/digests.hpp"
#include "traces/json_access.hpp"
#include "traces/messages.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;

// The largest signed 32-bit value; a pid within it also fits the unsigned 32-bit type it is cast
// to later.
constexpr std::uint64_t kMaxPid = 2147483647;

// The outer result tells whether the read failed; an empty inner value is what the callers treat
// as no record. Only the error for an oversized file is reworded for the lease, others pass
// through.
std::expected<std::optional<std::string>, std::string> read_lease_record(const fs::path& path) {
  auto read = core::read_regular_file(path, kLeaseRecordCap);
  if (!read && read.error() == core::msg::kFileTooLarge) return std::unexpected(msg::kLeaseTooLarge);
  return read;
}

// Checks a record left in place and removes it when its writer is gone.
std::expected<void, std::string> take_over_record(const fs::path& path, const std::string& first) {
  // A record that cannot be understood is refused and left in place, since nothing then shows that
  // its writer is gone.
  auto parsed = core::parse_json(first);
  if (!parsed) return std::unexpected(msg::kLeaseDamaged);
  const auto pid = as_count(member(&*parsed, "pid"));
  // Checked before the cast below, which would otherwise cut a larger number down to some other
  // process's pid.
  if (!pid || *pid < 1 || *pid > kMaxPid) return std::unexpected(msg::kLeasePidInvalid);
  const json::value* version = member(&*parsed, "version");
  auto lease_id = as_string(member(&*parsed, "leaseId"));
  auto started = as_string(member(&*parsed, "startedAt"));
  // The number's type is tested too, so a version stored as a floating-point 1.0 is refused.
  if (version == nullptr || !(version->is_int64() || version->is_uint64()) || as_count(version) != 1u || !lease_id ||
      lease_id->empty() || !started || started->empty()) {
    return std::unexpected(msg::kLeaseIdentityInvalid);
  }
  const auto holder = static_cast<std::uint32_t>(*pid);
  // This process's own pid counts as a living holder without asking the system, so a record that
  // carries it is not taken over.
  if (holder == platform::current_pid() || platform::process_is_alive(holder)) {
    return std::unexpected(msg::kLeaseHolderAlive);
  }
  // Read again because the verdict on the holder applies only to the text it was drawn from. If
  // the record has vanished or differs by even one byte, another party is at work on it and the
  // takeover stops.
  auto again = read_lease_record(path);
  if (!again) return std::unexpected(again.error());
  if (!*again || **again != first) return std::unexpected(msg::kLeaseChangedDuringTakeover);
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  return {};
}

// The random id sets this lease's text apart from that of others, even with the same pid and start
// time, which is what makes comparing bytes enough to recognise it. The other members are those a
// later takeover checks, so the two must change together.
std::string new_lease_record() {
  json::object record;
  record["leaseId"] = core::random_hex(16);
  record["pid"] = platform::current_pid();
  record["startedAt"] = format_ms_rfc3339(core::now_unix_ms());
  record["version"] = 1;
  return core::write_json(record);
}

// A lease is taken only on a root that no link leads to.
std::expected<void, std::string> check_root_without_links(const fs::path& trace_root) {
  auto canonical = core::is_canonical_path(trace_root);
  if (!canonical) return std::unexpected(canonical.error());
  if (!*canonical) return std::unexpected(msg::kRootThroughLink);
  return {};
}

// The lock file must be a plain file when it exists.
std::expected<void, std::string> check_lock_file_is_plain(const fs::path& lock_path) {
  // An absent lock file passes. Any other kind of entry, such as a folder, is refused before an
  // attempt to open it.
  auto info = platform::entry_info(lock_path);
  if (!info) return std::unexpected(core::io_error_text(info.error()));
  if (info->kind != platform::EntryKind::absent && info->kind != platform::EntryKind::regular) {
    return std::unexpected(msg::kLockNotRegular);
  }
  return {};
}

// Opens and locks without waiting; the lock goes with the returned lease.
std::expected<platform::FileLock, std::string> lock_without_waiting(const fs::path& lock_path) {
  auto lock = platform::FileLock::try_lock_exclusive(lock_path);
  if (!lock) {
    const int code = lock.error();
    // Both names are tested because POSIX lets EWOULDBLOCK and EAGAIN differ. ENOLCK is reported
    // the same way, as a writer already present; other codes keep their system text.
    if (code == EWOULDBLOCK || code == EAGAIN || code == ENOLCK) return std::unexpected(msg::kNativeWriterPresent);
    return std::unexpected(core::io_error_text(code));
  }
  return std::move(*lock);
}

// A record left behind is replaced only when its writer is gone.
std::expected<void, std::string> clear_record_left_behind(const fs::path& lease_path) {
  // No record means there is nothing to clear. Otherwise the text just read goes along, as the
  // takeover compares the file with it before removing anything.
  auto existing = read_lease_record(lease_path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    if (auto taken = take_over_record(lease_path, **existing); !taken) return std::unexpected(taken.error());
  }
  return {};
}

// Our own record, created new and flushed; its bytes.
std::expected<std::string, std::string> write_own_record(const fs::path& trace_root, const fs::path& lease_path) {
  std::string bytes = new_lease_record();
  // Exclusive creation fails if a record has appeared since the old one was cleared, so that one
  // is not overwritten. Mode 0600 lets only the owner read and write it.
  auto file = platform::create_exclusive(lease_path, 0600);
  if (!file) return std::unexpected(msg::kLeaseCreatedByOther);
  if (auto written = platform::write_all(file->get(), bytes); !written) {
    return std::unexpected(core::io_error_text(written.error()));
  }
  // The lease is handed out only after the record's contents are synced and the file has closed
  // without error. Syncing the folder afterwards is a best effort whose outcome is dropped.
  if (auto synced = platform::sync_fd(file->get()); !synced) return std::unexpected(core::io_error_text(synced.error()));
  if (int code = file->close(); code != 0) return std::unexpected(core::io_error_text(code));
  (void)platform::sync_folder(trace_root);
  return bytes;
}

}  // namespace

// Does nothing when the lock is not held, so ending a lease twice does no harm.
void TraceWriterLease::end() {
  if (!lock_.held()) return;
  // Failures here are ignored: the lease ends either way, and a record that is no
  // longer ours stays for whoever changed it.
  auto read = core::read_regular_file(lease_path_, kLeaseRecordCap);
  if (read && *read && **read == lease_bytes_) {
    std::error_code ec;
    fs::remove(lease_path_, ec);
  }
  // Unlocking comes last: were it first, the next process could get the lock, find this record
  // with its pid still alive and be refused.
  lock_.unlock();
}

std::expected<TraceWriterLease, std::string> acquire_trace_writer_lease(const fs::path& trace_root) {
  if (auto checked = check_root_without_links(trace_root); !checked) return std::unexpected(checked.error());
  const fs::path lock_path = trace_root / kNativeLockName;
  if (auto checked = check_lock_file_is_plain(lock_path); !checked) return std::unexpected(checked.error());
  // Held in a local until the record is written, then moved into the lease, so that lock and
  // record have one owner.
  auto lock = lock_without_waiting(lock_path);
  if (!lock) return std::unexpected(lock.error());
  const fs::path lease_path = trace_root / kLeaseRecordName;
  if (auto cleared = clear_record_left_behind(lease_path); !cleared) return std::unexpected(cleared.error());
  auto bytes = write_own_record(trace_root, lease_path);
  if (!bytes) return std::unexpected(bytes.error());
  return TraceWriterLease(lease_path, *bytes, std::move(*lock));
}

// Looks at the record only, not at the lock. A record that is missing, different or grown past the
// cap counts as changed from outside, while other read errors are returned as they are, so a
// caller can tell a lost lease from a failed read.
std::expected<void, std::string> verify_trace_writer_lease(const TraceWriterLease& lease) {
  auto read = core::read_regular_file(lease.lease_path(), kLeaseRecordCap);
  if (!read) {
    if (read.error() == core::msg::kFileTooLarge) return std::unexpected(msg::kLeaseChangedExternally);
    return std::unexpected(read.error());
  }
  if (!*read || **read != lease.lease_bytes()) return std::unexpected(msg::kLeaseChangedExternally);
  return {};
}

}  // namespace qv::traces
