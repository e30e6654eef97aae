/*
 * Maps a window's purpose to a folder name through a fixed table, resolves the root, then checks
 * what stands at the resulting path. Nothing is created or removed here, and each failed step
 * returns its own message instead of a path.
 */
#include "core/isolated_webview.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "core/start_up_messages.hpp"
#include "platform/fs.hpp"

namespace qv::core {

namespace {

// Windows whose data need not survive the run share one folder.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kFolders{{
    {"restart-webview", "restart-webview"},
    {"ephemeral-webview", "ephemeral-webview"},
    {"viewer-webview", "ephemeral-webview"},
    {"licenses-webview", "ephemeral-webview"},
    {"tray-webview", "ephemeral-webview"},
    {"recovery-webview", "recovery-webview"},
}};

}  // namespace

std::expected<std::filesystem::path, std::string> isolated_webview_dir(const std::filesystem::path& root,
                                                                       std::string_view purpose) {
  std::string_view folder_name;
  for (const auto& [name, folder] : kFolders) {
    if (name == purpose) folder_name = folder;
  }
  // An unknown purpose matches no row and leaves the name empty; going on would yield the root
  // itself.
  if (folder_name.empty()) return std::unexpected(std::string(msg::kWebviewPurposeInvalid));
  std::error_code error;
  // Links in the root are resolved here, which also requires it to exist, so only the last
  // component is left to check.
  const std::filesystem::path canonical = std::filesystem::canonical(root, error);
  if (error) return std::unexpected(std::string(msg::kIsolatedRootMissing));
  std::filesystem::path folder = canonical / std::string(folder_name);
  auto info = platform::entry_info(folder);
  if (!info) return std::unexpected(std::string(msg::kWebviewStoreUncheckable));
  if (info->kind == platform::EntryKind::absent || info->kind == platform::EntryKind::directory) return folder;
  return std::unexpected(std::string(msg::kWebviewStoreChanged));
}

}  // namespace qv::core
