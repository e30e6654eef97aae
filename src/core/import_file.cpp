#include "core/import_file.hpp"

#include <system_error>

#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "platform/fs.hpp"

namespace qv::core {

namespace fs = std::filesystem;

bool is_path_within(const fs::path& path, const fs::path& folder) {
  for (const fs::path& part : path) {
    if (part == "..") return false;
  }
  if (!path_is_within(folder, path)) return false;
  auto info = platform::entry_info(path);
  if (info && info->kind == platform::EntryKind::absent) return true;
  std::error_code error;
  const fs::path canonical_path = fs::canonical(path, error);
  if (error) return false;
  const fs::path canonical_folder = fs::canonical(folder, error);
  if (error) return false;
  return path_is_within(canonical_folder, canonical_path);
}

std::expected<boost::json::value, std::string> read_import_json_file(const fs::path& path) {
  // The last component may be a link to a file elsewhere: refused like a folder,
  // since the user pointed at this name and not at whatever it leads to.
  auto raw = platform::read_regular(path, kImportFileCap);
  if (!raw) {
    switch (raw.error().kind) {
      case platform::ReadError::Kind::link:
      case platform::ReadError::Kind::not_regular:
      case platform::ReadError::Kind::too_large:
        return std::unexpected(std::string(msg::kImportFileNotRegular));
      case platform::ReadError::Kind::os:
        break;
    }
    return std::unexpected(std::string(msg::kImportFileUnreadable));
  }
  if (!*raw) return std::unexpected(std::string(msg::kImportFileUnreadable));
  auto parsed = parse_json(**raw);
  if (!parsed) return std::unexpected(std::string(msg::kImportJsonInvalid));
  return std::move(*parsed);
}

}  // namespace qv::core
