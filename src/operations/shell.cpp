#include "operations/shell.hpp"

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

}  // namespace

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
