#pragma once

// Rewriting a file another program owns and may be writing at the same moment.
// Linux lets a file be renamed over while a process still holds it open; that
// process then keeps writing to the unlinked old file and its writes are lost.
// So a rewrite looks for other holders through /proc before it starts and again
// right before it publishes, and compares size and nanosecond times to notice a
// write that slipped in between.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace qv::platform {

namespace fs = std::filesystem;

// What a write to a file changes: its size and its modification and change times.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

struct OpenedFile {
  UniqueFd fd;
  FileIdentity identity;
  FileStamp stamp;
  unsigned mode = 0;  // permission bits
  unsigned owner_uid = 0;
  unsigned owner_gid = 0;
};

// Opens a regular file for reading without following a final link: a link gives
// ELOOP, anything but a regular file (FIFO, device, folder) EINVAL.
std::expected<OpenedFile, int> open_regular_for_reading(const fs::path& path);

std::expected<FileStamp, int> stamp_of(int fd);

// Up to `buffer.size()` bytes at `offset`; 0 at the end of the file.
std::expected<std::size_t, int> read_at(int fd, std::uint64_t offset, std::span<char> buffer);

// Whether a process other than this one has the file open. Processes whose
// descriptors cannot be listed (another user's, or gone meanwhile) are passed over.
std::expected<bool, int> held_by_another_process(const FileIdentity& file);

// A new file beside `target`, created exclusively and given the target's mode and
// owner, that takes the target's place only through publish(); until then it is
// removed when dropped.
class ReplacementFile {
 public:
  // EEXIST when `name` is taken in the target's folder.
  static std::expected<ReplacementFile, int> create_beside(const fs::path& target, const OpenedFile& like,
                                                           std::string_view name);
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  // Makes the written content durable; done before the last checks so that the
  // moment between them and the rename stays short.
  std::expected<void, int> flush();
  // Renames the file over the target and makes the rename durable.
  std::expected<void, int> publish();

 private:
  ReplacementFile(UniqueFd fd, fs::path path, fs::path target, FileIdentity identity)
      : fd_(std::move(fd)), path_(std::move(path)), target_(std::move(target)), identity_(identity) {}

  UniqueFd fd_;
  fs::path path_;
  fs::path target_;
  FileIdentity identity_;
  bool published_ = false;
};

}  // namespace qv::platform
