#include "platform/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qv::platform {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_dir() {
  if (auto home = env_var("HOME"); home && !home->empty()) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

namespace {

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
  if (auto value = env_var(variable); value && !value->empty() && (*value)[0] == '/') {
    return std::filesystem::path(*value);
  }
  auto home = home_dir();
  if (home.empty()) return std::nullopt;
  return home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> config_dir() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> user_interface_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES"}) {
    if (auto value = env_var(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace qv::platform
