#include "operations/shell.hpp"

#include "operations/messages.hpp"

#include "platform/autostart.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace qv::operations {

namespace {

std::expected<std::filesystem::path, std::string> own_executable() {
  auto executable = platform::current_executable();
  if (!executable) return std::unexpected(platform::os_error_message(executable.error()));
  return *executable;
}

std::unexpected<std::string> no_window(std::string_view label) {
  return std::unexpected(std::string(msg::kNeedsDesktopWindow) + std::string(label));
}

}  // namespace

bool Shell::window_exists(std::string_view) { return false; }

std::expected<void, std::string> Shell::show_window(std::string_view label) { return no_window(label); }

std::expected<std::optional<MonitorArea>, std::string> Shell::current_monitor(std::string_view) {
  return std::optional<MonitorArea>();
}

std::expected<void, std::string> Shell::create_webview_window(const WebviewWindowSpec& spec) {
  return no_window(spec.label);
}

std::expected<std::filesystem::path, std::string> Shell::isolated_webview_dir(std::string_view name) {
  return no_window(name);
}

std::expected<void, std::string> Shell::open_external(std::string_view) { return no_window(kMainWindowLabel); }

std::expected<void, std::string> Shell::set_launch_at_login(bool enabled) {
  auto executable = own_executable();
  if (!executable) return std::unexpected(executable.error());
  return platform::set_autostart_entry(platform::autostart_dir(), *executable, enabled);
}

std::expected<bool, std::string> Shell::launch_at_login_registered() {
  auto executable = own_executable();
  if (!executable) return std::unexpected(executable.error());
  return platform::autostart_entry_registered(platform::autostart_dir(), *executable);
}

}  // namespace qv::operations
