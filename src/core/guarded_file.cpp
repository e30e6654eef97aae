#include "core/guarded_file.hpp"
#include "core/guarded_batch.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/document_hooks.hpp"
#include "core/guarded_temp.hpp"
#include "core/sha256.hpp"
#include "core/io_error.hpp"
#include "core/messages.hpp"
#include "core/path_list.hpp"
#include "platform/file_times.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace qv::core {
namespace {

using platform::EntryKind;

std::string read_error_text(const platform::ReadError& error, const char* too_large) {
  switch (error.kind) {
    case platform::ReadError::Kind::link: return msg::kLinkRefused;
    case platform::ReadError::Kind::not_regular: return msg::kNotRegularFile;
    case platform::ReadError::Kind::too_large: return too_large;
    case platform::ReadError::Kind::os: break;
  }
  return io_error_text(error.code);
}

std::string permission_message(int code, const fs::path& path) {
  return fmt::format("{}{}{}{}{}", msg::kPermissionSetPrefix, code, msg::kPermissionSetMiddle,
                     path.native().size(), msg::kPermissionSetSuffix);
}

LockedPathList& private_roots() {
  static LockedPathList registry;
  return registry;
}

// The temporary, created new: an existing one is the lock of another writer of the
// same target, unless a dead writer left it.
std::expected<platform::UniqueFd, std::string> create_temporary(const fs::path& temp) {
  auto file = platform::create_exclusive(temp, 0600);
  if (!file && file.error() == EEXIST && clear_dead_writers_temporary(temp)) {
    file = platform::create_exclusive(temp, 0600);
  }
  if (file) return std::move(*file);
  if (file.error() == EEXIST) return std::unexpected(temp_exists_message(temp));
  return std::unexpected(msg::kTempCreateFailed);
}

std::atomic<unsigned> rename_stop_ordinal{0};  // 0: the test hook is off
std::atomic<unsigned> renames_seen{0};

void before_rename() {
  const unsigned ordinal = rename_stop_ordinal.load();
  if (ordinal != 0 && renames_seen.fetch_add(1) + 1 == ordinal) platform::stop_this_process();
}

// How the finished temporary takes the target's place.
enum class Publish { replace, only_new };

// Whether a write syncs the folder after its rename, or leaves that to its caller,
// which syncs the folder once after several renames into it.
enum class FolderSync { now, by_caller };

// Steps shared by the guarded writes once `before` is known. `only_new` publishes
// without ever replacing: a target that exists by then refuses with `taken`.
// What the target held when the write began, told by `existed` and `unchanged`:
// whether the target as read again just before the rename still holds it.
using StillTheSame = std::function<bool(const std::optional<std::string>&)>;

// `untouched`, when given, tells without reading the target that it is still the
// file the write began with; when it cannot, the target is read and compared.
using Untouched = std::function<bool()>;

Done write_checked(const fs::path& path, bool existed, const StillTheSame& unchanged, std::string_view content,
                   Publish publish = Publish::replace, std::string_view taken = {},
                   FolderSync folder_sync = FolderSync::now, const Untouched& untouched = {},
                   std::optional<std::chrono::system_clock::time_point> modified = std::nullopt) {
  auto is_private = private_root_of(path);
  if (!is_private) return std::unexpected(is_private.error());

  auto sealed = encrypt_document(path, content);
  if (!sealed) return std::unexpected(sealed.error());
  const std::string_view data = *sealed ? std::string_view(**sealed) : content;

  // A user's own file keeps the permission bits it has; the program's own files
  // and every new file are owner-only.
  unsigned mode = 0600;
  if (!*is_private && existed) {
    auto info = platform::entry_info(path);
    if (!info) return std::unexpected(io_error_text(info.error()));
    if (info->kind == EntryKind::regular) mode = info->mode & 0777;
  }

  const fs::path temp = guarded_temp_path(path);
  auto file = create_temporary(temp);
  if (!file) return std::unexpected(file.error());
  auto identity = platform::identity_of(file->get());
  if (!identity) return std::unexpected(io_error_text(identity.error()));

  // This write created the temporary, so a failure before the move removes it again:
  // a leftover would refuse every later save of the target.
  auto abandon = [&](std::string message) -> Done {
    file->reset();
    platform::remove_if_same_file(temp, *identity);
    return std::unexpected(std::move(message));
  };

  if (*is_private) {
    if (auto restricted = restrict_to_current_user(temp, false); !restricted) {
      return abandon(restricted.error());
    }
  } else if (mode != 0600) {
    // Set by path on the temporary this call created exclusively: the umask cannot widen a mode.
    if (auto set = platform::set_mode_no_follow(temp, false, mode); !set) return abandon(io_error_text(set.error()));
  }
  if (auto written = platform::write_all_paced(file->get(), data); !written) {
    return abandon(io_error_text(written.error()));
  }
  // Set before the sync, so that the time is as durable as the content.
  if (modified) {
    if (auto set = platform::set_modified_time(file->get(), *modified); !set) return abandon(io_error_text(set.error()));
  }
  if (auto synced = platform::sync_fd(file->get()); !synced) return abandon(io_error_text(synced.error()));
  if (int code = file->close(); code != 0) return abandon(io_error_text(code));

  // After a complete temporary exists, remove it only while it still is exactly what we wrote.
  auto abandon_complete = [&](std::string message) -> Done {
    auto left = platform::read_regular(temp, data.size());
    if (left && *left && **left == data) platform::remove_if_same_file(temp, *identity);
    return std::unexpected(std::move(message));
  };

  if (publish == Publish::only_new) {
    before_rename();
    if (auto moved = platform::rename_no_replace(temp, path); !moved) {
      return abandon_complete(moved.error() == EEXIST ? std::string(taken) : io_error_text(moved.error()));
    }
    (void)platform::sync_folder(path.parent_path());
    return {};
  }

  if (!untouched || !untouched()) {
    auto now = read_regular_file(path, kGuardedTargetCap);
    if (!now) return abandon_complete(now.error());
    if (!unchanged(*now)) return abandon_complete(msg::kChangedBeforeReplace);
  }

  before_rename();
  if (auto moved = platform::rename_replace(temp, path); !moved) {
    return abandon_complete(io_error_text(moved.error()));
  }
  // The replacement is done; a folder sync that fails cannot undo it and is not reported.
  if (folder_sync == FolderSync::now) (void)platform::sync_folder(path.parent_path());
  return {};
}

}  // namespace

bool path_is_within(const fs::path& root, const fs::path& path) {
  fs::path a = root.lexically_normal();
  fs::path b = path.lexically_normal();
  auto bi = b.begin();
  for (auto ai = a.begin(); ai != a.end(); ++ai) {
    if (ai->empty()) continue;  // the empty last element of a trailing separator
    if (bi == b.end() || *ai != *bi) return false;
    ++bi;
  }
  return true;
}

bool same_path(const fs::path& a, const fs::path& b) { return path_is_within(a, b) && path_is_within(b, a); }

fs::path guarded_temp_path(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension("vorna-tmp");
  return temp;
}

// A temporary last changed before this program started was left by a writer that
// died before its rename: only one instance holds the data folder, so no live writer
// can own it. It is removed while it is still that regular file; a link, a folder
// and a temporary made during this run stay in place.
bool clear_dead_writers_temporary(const fs::path& temp) {
  auto info = platform::entry_info(temp);
  if (!info || info->kind != EntryKind::regular) return false;
  auto modified = platform::modified_time_no_follow(temp);
  if (!modified || *modified >= platform::program_start_time()) return false;
  // Removed only while the name still holds the file looked at.
  return platform::remove_same_file(temp, {info->device, info->inode}).has_value();
}

std::string temp_exists_message(const fs::path& temp) {
  return fmt::format("{}：{}", msg::kTempExists, temp.string());
}

void stop_before_rename_for_test(unsigned ordinal) {
  renames_seen.store(0);
  rename_stop_ordinal.store(ordinal);
}

FileRead read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  auto raw = platform::read_regular(path, max_bytes);
  if (!raw) return std::unexpected(read_error_text(raw.error(), msg::kFileTooLarge));
  if (!*raw) return std::optional<std::string>{};
  auto plain = decrypt_document(path, std::move(**raw));
  if (!plain) return std::unexpected(plain.error());
  return std::optional<std::string>(std::move(*plain));
}

FileRead read_store_file(const fs::path& path) {
  auto raw = platform::read_regular(path, kCap64MiB);
  if (raw) return std::move(*raw);
  switch (raw.error().kind) {
    case platform::ReadError::Kind::link:
    case platform::ReadError::Kind::not_regular: return std::unexpected(msg::kStorePathNotRegular);
    case platform::ReadError::Kind::too_large: return std::unexpected(msg::kStoreFileTooLarge);
    case platform::ReadError::Kind::os: break;
  }
  return std::unexpected(io_error_text(raw.error().code));
}

Done write_checked(const fs::path& path, const std::optional<std::string>& before, std::string_view content,
                   Publish publish = Publish::replace, std::string_view taken = {},
                   FolderSync folder_sync = FolderSync::now) {
  return write_checked(
      path, before.has_value(), [&before](const std::optional<std::string>& now) { return now == before; }, content,
      publish, taken, folder_sync);
}

Done write_file_guarded(const fs::path& path, std::string_view content) {
  auto before = read_regular_file(path, kGuardedTargetCap);
  if (!before) return std::unexpected(before.error());
  return write_checked(path, *before, content);
}

std::vector<Done> write_files_guarded(std::span<const std::pair<fs::path, std::string_view>> files) {
  std::vector<Done> results;
  results.reserve(files.size());
  std::vector<fs::path> folders;
  for (const auto& [path, content] : files) {
    auto before = read_regular_file(path, kGuardedTargetCap);
    if (!before) {
      results.emplace_back(std::unexpected(before.error()));
      continue;
    }
    results.push_back(write_checked(path, *before, content, Publish::replace, {}, FolderSync::by_caller));
    if (results.back() && std::find(folders.begin(), folders.end(), path.parent_path()) == folders.end()) {
      folders.push_back(path.parent_path());
    }
  }
  // As in a single write, a folder sync that fails cannot undo the renames and is not reported.
  for (const auto& folder : folders) (void)platform::sync_folder(folder);
  return results;
}

Done replace_file_guarded(const fs::path& path, std::string_view expected, std::string_view content) {
  auto before = read_regular_file(path, kGuardedTargetCap);
  if (!before) return std::unexpected(before.error());
  if (std::string_view(before->has_value() ? **before : std::string()) != expected) {
    return std::unexpected(msg::kChangedBeforeWrite);
  }
  return write_checked(path, *before, content);
}

ContentDigest content_digest(std::string_view bytes) { return ContentDigest{bytes.size(), sha256_hex(bytes)}; }

namespace {

// What tells a file apart from one written since, short of its content: the
// same entry, size and modification time. Looked at before the content is read,
// so that a write during the read shows as a change.
struct FileLook {
  platform::EntryInfo info;
  std::chrono::nanoseconds modified{};
  bool operator==(const FileLook& other) const {
    return info.kind == other.info.kind && info.size == other.info.size && info.device == other.info.device &&
           info.inode == other.info.inode && modified == other.modified;
  }
};

// File times come from a coarse clock: a change within the same tick as the one
// before keeps the time. Only a file last changed longer ago than any tick can be
// told unchanged by its time.
constexpr std::chrono::milliseconds kSettledAfter{100};

std::optional<FileLook> look_at(const fs::path& path) {
  auto info = platform::entry_info(path);
  if (!info || info->kind != EntryKind::regular) return std::nullopt;
  auto modified = platform::modified_time_no_follow(path);
  if (!modified) return std::nullopt;
  return FileLook{*info, *modified};
}

}  // namespace

Done replace_file_guarded(const fs::path& path, const ContentDigest& expected, std::string_view content,
                          std::optional<std::chrono::system_clock::time_point> modified) {
  std::optional<FileLook> looked = look_at(path);
  if (looked && std::chrono::system_clock::now().time_since_epoch() - looked->modified < kSettledAfter) looked.reset();
  auto before = read_regular_file(path, kGuardedTargetCap);
  if (!before) return std::unexpected(before.error());
  const bool existed = before->has_value();
  // The size first: a changed file is told apart without hashing it.
  auto matches = [&expected](const std::optional<std::string>& text) {
    const std::string_view held = text ? std::string_view(*text) : std::string_view();
    return held.size() == expected.size && content_digest(held) == expected;
  };
  if (!matches(*before)) return std::unexpected(msg::kChangedBeforeWrite);
  // The target is told by its digest from here on: a file of tens of megabytes
  // (the trace index) is not held twice, once as it was and once as it is. It is
  // read and hashed once more before the rename only when it no longer looks as
  // it did before the first read.
  before->reset();
  return write_checked(
      path, existed, [&](const std::optional<std::string>& now) { return now.has_value() == existed && matches(now); },
      content, Publish::replace, {}, FolderSync::now,
      [&] { return looked.has_value() && existed && look_at(path) == looked; }, modified);
}

Done create_file_guarded(const fs::path& path, std::string_view content, std::string_view taken) {
  auto before = read_regular_file(path, kGuardedTargetCap);
  if (!before) return std::unexpected(before.error());
  if (before->has_value()) return std::unexpected(std::string(taken));
  return write_checked(path, std::nullopt, content, Publish::only_new, taken);
}

Done create_private_file(const fs::path& path, std::string_view content) {
  auto file = platform::create_exclusive(path, 0600);
  if (!file) return std::unexpected(msg::kCannotCreateStoreRecord);
  if (auto restricted = restrict_to_current_user(path, false); !restricted) return restricted;
  if (auto written = platform::write_all(file->get(), content); !written) {
    return std::unexpected(io_error_text(written.error()));
  }
  if (auto synced = platform::sync_fd(file->get()); !synced) return std::unexpected(io_error_text(synced.error()));
  if (int code = file->close(); code != 0) return std::unexpected(io_error_text(code));
  (void)platform::sync_folder(path.parent_path());
  return {};
}

Done restrict_to_current_user(const fs::path& path, bool is_directory) {
  auto info = platform::entry_info(path);
  if (!info) return std::unexpected(io_error_text(info.error()));
  if (info->kind == EntryKind::absent) return std::unexpected(io_error_text(ENOENT));
  if (info->kind != (is_directory ? EntryKind::directory : EntryKind::regular)) {
    return std::unexpected(msg::kPrivatePathWrongKind);
  }
  // Another user's entry cannot be made ours; refuse rather than guess.
  if (info->owner_uid != platform::current_uid()) return std::unexpected(permission_message(EPERM, path));
  const unsigned desired = is_directory ? 0700 : 0600;
  if (info->mode == desired) return {};
  if (auto set = platform::set_mode_no_follow(path, is_directory, desired); !set) {
    return std::unexpected(permission_message(set.error(), path));
  }
  return {};
}

void register_private_root(const fs::path& root) {
  auto& registry = private_roots();
  std::lock_guard lock(registry.mutex);
  registry.roots.push_back(root);
}

std::expected<bool, std::string> private_root_of(const fs::path& path) {
  auto& registry = private_roots();
  // Held through the folder work so that such checks run one at a time.
  std::lock_guard lock(registry.mutex);
  for (const auto& root : registry.roots) {
    if (!path_is_within(root, path)) continue;
    // An isolated run keeps Codex's and Claude Code's homes and the other clients'
    // home inside its data folder; they stand in for the user's own folders, whose
    // files are the user's.
    if (path_is_within(root / "codex", path) || path_is_within(root / "claude", path) ||
        path_is_within(root / "client-home", path)) {
      return false;
    }
    if (auto checked = check_private_path(root, path); !checked) return std::unexpected(checked.error());
    return true;
  }
  return false;
}

Done check_private_path(const fs::path& root, const fs::path& path) {
  const fs::path parent = path.lexically_normal().parent_path();
  if (parent.empty() || parent == path.lexically_normal()) return std::unexpected(msg::kCredentialPathInvalid);
  if (!path_is_within(root, parent)) return std::unexpected(msg::kCredentialPathOutside);

  for (fs::path folder = parent; path_is_within(root, folder); folder = folder.parent_path()) {
    auto info = platform::entry_info(folder);
    if (info && info->kind == EntryKind::link) return std::unexpected(msg::kPrivateFolderThroughLink);
    if (same_path(folder, root) || folder == folder.parent_path()) break;
  }

  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(io_error_text(ec.value()));

  for (fs::path folder = parent;; folder = folder.parent_path()) {
    if (auto restricted = restrict_to_current_user(folder, true); !restricted) return restricted;
    if (same_path(folder, root) || folder == folder.parent_path()) break;
  }
  return {};
}

std::expected<bool, std::string> is_canonical_path(const fs::path& path) {
  auto canonical = platform::real_path(path);
  if (!canonical) return std::unexpected(io_error_text(canonical.error()));
  std::string given = path.native();
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  return canonical->native() == given;
}

}  // namespace qv::core
