#include "platform/autostart.hpp"

#include <cerrno>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/fs.hpp"
#include "platform/installation_host.hpp"
#include "platform/messages.hpp"

namespace qv::platform {
namespace fs = std::filesystem;

namespace {

// One argument of an Exec key: inside double quotes the characters '"', '`', '$'
// and '\' are escaped with a backslash; the key's own string escaping then doubles
// every backslash, and '%' would start a field code, so it is doubled too.
std::string exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '%') escaped += "%%";
    else escaped += c;
  }
  return escaped;
}

std::expected<void, std::string> os_failure(int code) { return std::unexpected(os_error_message(code)); }

// The entry may only be a regular file or absent: anything else is the user's, not ours.
std::expected<bool, std::string> entry_present(const fs::path& entry) {
  auto info = entry_info(entry);
  if (!info) return std::unexpected(os_error_message(info.error()));
  if (info->kind == EntryKind::absent) return false;
  if (info->kind != EntryKind::regular) return std::unexpected(std::string(msg::kAutostartNotRegular));
  return true;
}

std::expected<void, std::string> write_entry(const fs::path& folder, const fs::path& entry, std::string_view text) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_failure(ec.value());
  if (auto present = entry_present(entry); !present) return std::unexpected(present.error());

  fs::path temp = entry;
  temp += ".tmp";
  auto file = create_exclusive(temp, 0600);
  if (!file) return os_failure(file.error());
  auto identity = identity_of(file->get());
  auto abandon = [&](int code) {
    file->reset();
    if (identity) remove_if_same_file(temp, *identity);
    return os_failure(code);
  };
  if (!identity) return abandon(identity.error());
  if (auto written = write_all(file->get(), text); !written) return abandon(written.error());
  if (auto synced = sync_fd(file->get()); !synced) return abandon(synced.error());
  if (int code = file->close(); code != 0) return abandon(code);
  if (auto moved = rename_replace(temp, entry); !moved) return abandon(moved.error());
  (void)sync_folder(folder);
  return {};
}

}  // namespace

fs::path autostart_dir() {
  auto config = config_dir();
  return config ? *config / "autostart" : fs::path();
}

std::string autostart_entry_text(const fs::path& executable) {
  std::string text = "[Desktop Entry]\nType=Application\nName=Qel Vask\n";
  text += "Exec=" + exec_argument(executable.string()) + " " + std::string(kLaunchHiddenSwitch) + "\n";
  text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

std::expected<void, std::string> set_autostart_entry(const fs::path& folder, const fs::path& executable,
                                                     bool enabled) {
  if (folder.empty()) return std::unexpected(std::string(msg::kAutostartNoHome));
  const fs::path entry = folder / kAutostartEntryName;
  if (enabled) return write_entry(folder, entry, autostart_entry_text(executable));
  auto present = entry_present(entry);
  if (!present) return std::unexpected(present.error());
  if (!*present) return {};
  std::error_code ec;
  fs::remove(entry, ec);
  if (ec && ec.value() != ENOENT) return os_failure(ec.value());
  (void)sync_folder(folder);
  return {};
}

std::expected<bool, std::string> autostart_entry_registered(const fs::path& folder, const fs::path& executable) {
  if (folder.empty()) return std::unexpected(std::string(msg::kAutostartNoHome));
  const fs::path entry = folder / kAutostartEntryName;
  auto content = read_regular(entry, 64 * 1024);
  if (!content) {
    if (content.error().kind == ReadError::Kind::os) return std::unexpected(os_error_message(content.error().code));
    return std::unexpected(std::string(msg::kAutostartNotRegular));
  }
  if (!content->has_value()) return false;
  // An entry left by another copy of the program does not start this one.
  const auto program = desktop_entry_program(**content);
  return program && fs::path(*program) == executable;
}

std::optional<fs::path> autostart_entry_program(const fs::path& folder) {
  if (folder.empty()) return std::nullopt;
  auto content = read_regular(folder / kAutostartEntryName, 64 * 1024);
  if (!content || !content->has_value()) return std::nullopt;
  auto program = desktop_entry_program(**content);
  if (!program) return std::nullopt;
  return fs::path(*program);
}

}  // namespace qv::platform
