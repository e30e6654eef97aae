#pragma once

// One writer per trace root, across processes and across the program's own
// operations. The writer holds an exclusive operating-system lock on
// ".native-trace-writer.lock" and names itself in "trace-writer.lock" (process
// id, random lease id, start time). Before every write it checks that the record
// still holds exactly the bytes it wrote: a changed record means that someone
// else touched the folder, and writing stops.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/file_lock.hpp"

namespace qv::traces {

inline constexpr const char* kLeaseRecordName = "trace-writer.lock";
inline constexpr const char* kNativeLockName = ".native-trace-writer.lock";
// A lease record above this size is never parsed.
inline constexpr std::uint64_t kLeaseRecordCap = 4096;

class TraceWriterLease {
 public:
  TraceWriterLease(std::filesystem::path lease_path, std::string lease_bytes, platform::FileLock lock)
      : lease_path_(std::move(lease_path)), lease_bytes_(std::move(lease_bytes)), lock_(std::move(lock)) {}
  TraceWriterLease(TraceWriterLease&&) noexcept = default;
  TraceWriterLease& operator=(TraceWriterLease&&) noexcept = default;
  // Ends the lease: the record goes when it is still ours, then the lock is freed.
  ~TraceWriterLease() { end(); }

  const std::filesystem::path& lease_path() const { return lease_path_; }
  const std::string& lease_bytes() const { return lease_bytes_; }
  void end();

 private:
  std::filesystem::path lease_path_;
  std::string lease_bytes_;
  platform::FileLock lock_;
};

std::expected<TraceWriterLease, std::string> acquire_trace_writer_lease(const std::filesystem::path& trace_root);
std::expected<void, std::string> verify_trace_writer_lease(const TraceWriterLease& lease);

}  // namespace qv::traces
