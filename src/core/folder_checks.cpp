/*
 * Checks a configured folder in three layers, each built on the one before. The first walks the
 * path and changes nothing, the second creates what is missing and compares the result with the
 * real path, and the third tightens the folder's own permissions. The first failure ends the call
 * with its message, and success returns the path as it was given, not a resolved form.
 */
#include "core/folder_checks.hpp"

#include <cerrno>

#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/messages.hpp"
#include "platform/fs.hpp"
#include "platform/private_folders.hpp"
#include "platform/text.hpp"

namespace qv::core {
namespace fs = std::filesystem;

namespace {

using Checked = std::expected<fs::path, std::string>;

Checked refuse(const char* text) { return std::unexpected(std::string(text)); }

// A ".." is refused even where the path would normalise to a place inside the base, as in
// "/d/x/../y"; a name such as "a..b" is allowed.
bool has_parent_step(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// Each missing folder on the way is made owner-only from its first moment.
std::expected<void, std::string> create_missing_folders(const fs::path& path) {
  fs::path walked;
  for (const auto& part : path) {
    if (part.empty()) continue;
    walked /= part;
    auto info = platform::entry_info(walked);
    if (!info) return std::unexpected(core::io_error_text(info.error()));
    if (info->kind != platform::EntryKind::absent) continue;
    // EEXIST is accepted because another process may create the folder between the look and this
    // call. What it created is not looked at here; the caller's canonical path check catches a
    // link.
    if (auto made = platform::make_private_dir(walked); !made && made.error() != EEXIST) {
      return std::unexpected(core::io_error_text(made.error()));
    }
  }
  return {};
}

}  // namespace

Checked validate_config_directory(const fs::path& base, bool isolated, std::string_view folder,
                                  std::string_view default_name) {
  const fs::path path = platform::is_blank(folder) ? base / default_name : fs::path(std::string(folder));
  if (!path.is_absolute()) return refuse(msg::kFolderNotAbsolute);
  if (isolated && !core::path_is_within(base, path)) return refuse(msg::kFolderNotAbsolute);
  if (has_parent_step(path)) return refuse(msg::kFolderNotAbsolute);

  // Without following links: a link anywhere on the way would move the folder elsewhere.
  for (fs::path step = path;; step = step.parent_path()) {
    // Goes from the folder up to the root: "/d/x/y", "/d/x", "/d", "/". Absent entries pass, since
    // they may be created later.
    auto info = platform::entry_info(step);
    // Below a file nothing can exist; the walk reaches that file and names it.
    const bool below_file = !info && info.error() == ENOTDIR;
    if (!info && !below_file) return std::unexpected(core::io_error_text(info.error()));
    if (!below_file) {
      if (info->kind == platform::EntryKind::link) return refuse(msg::kFolderThroughLink);
      if (info->kind != platform::EntryKind::absent && info->kind != platform::EntryKind::directory) {
        return refuse(msg::kFolderNotDirectory);
      }
    }
    if (step == step.parent_path()) break;
  }
  return path;
}

Checked validate_directory_setting(const fs::path& base, bool isolated, const fs::path& path) {
  // A blank path becomes the base joined with an empty name, which is the base itself with a
  // trailing slash; is_canonical_path drops that slash before it compares.
  auto checked = validate_config_directory(base, isolated, path.native(), "");
  if (!checked) return checked;
  if (auto created = create_missing_folders(*checked); !created) return std::unexpected(created.error());
  // A link that appeared after the walk above still shows here.
  auto canonical = core::is_canonical_path(*checked);
  if (!canonical) return std::unexpected(canonical.error());
  if (!*canonical) return refuse(msg::kFolderThroughLink);
  return checked;
}

Checked ensure_private_dir(const fs::path& base, bool isolated, const fs::path& path) {
  auto checked = validate_directory_setting(base, isolated, path);
  if (!checked) return checked;
  // Affects the last folder only, for example from 0755 to 0700; parents that already existed keep
  // their mode. A folder owned by another user is refused.
  if (auto restricted = core::restrict_to_current_user(*checked, true); !restricted) {
    return std::unexpected(restricted.error());
  }
  return checked;
}

}  // namespace qv::core
