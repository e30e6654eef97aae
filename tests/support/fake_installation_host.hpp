#pragma once

// An installation host whose registration, processes, version strings and menu
// entry the test sets, and which records what the routines asked and removed.
// Canonical paths resolve through `links` (an alias names its target) and exist
// only for the names in `files` and `folders`.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/installation_host.hpp"

namespace qv::test {

class FakeInstallationHost final : public platform::InstallationHost {
 public:
  std::map<std::string, std::string, std::less<>> registration;
  std::optional<std::filesystem::path> own;
  std::optional<std::vector<std::filesystem::path>> processes;  // nothing: the table cannot be read
  std::set<std::filesystem::path> files;
  std::set<std::filesystem::path> folders;
  std::map<std::filesystem::path, std::filesystem::path> links;
  std::map<std::string, std::string, std::less<>> version_strings;  // empty: no version resource
  std::filesystem::path shortcut = "/home/u/.local/share/applications/qel-vask.desktop";
  std::optional<std::filesystem::path> shortcut_program;  // nothing: the entry cannot be read

  mutable std::vector<std::string> asked;  // registration values and version strings, in order
  mutable std::vector<std::filesystem::path> removed;

  std::optional<std::string> registration_value(std::string_view name) const override {
    asked.push_back("registration:" + std::string(name));
    auto found = registration.find(name);
    return found == registration.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  std::optional<std::filesystem::path> own_executable() const override { return own; }
  std::expected<std::vector<std::filesystem::path>, int> other_process_images() const override {
    if (!processes) return std::unexpected(EACCES);
    return *processes;
  }
  std::optional<std::filesystem::path> canonical(const std::filesystem::path& path) const override {
    std::filesystem::path resolved = path.lexically_normal();
    if (resolved.has_filename() == false && resolved.has_parent_path()) resolved = resolved.parent_path();
    if (auto link = links.find(resolved); link != links.end()) resolved = link->second;
    if (files.contains(resolved) || folders.contains(resolved)) return resolved;
    return std::nullopt;
  }
  std::expected<std::string, std::string> version_string(const std::filesystem::path&,
                                                         std::string_view key) const override {
    asked.push_back("version:" + std::string(key));
    if (version_strings.empty()) return std::unexpected(std::string("安装包缺少有效版本信息"));
    auto found = version_strings.find(key);
    if (found == version_strings.end()) return std::unexpected(std::string("安装包缺少产品信息"));
    return found->second;
  }
  std::filesystem::path shortcut_path() const override { return shortcut; }
  bool exists(const std::filesystem::path& path) const override {
    if (path == shortcut) return shortcut_present;
    return canonical(path).has_value();
  }
  std::optional<std::filesystem::path> shortcut_target(const std::filesystem::path&) const override {
    return shortcut_program;
  }
  std::expected<void, std::string> remove_file(const std::filesystem::path& path) const override {
    removed.push_back(path);
    return {};
  }

  bool shortcut_present = false;
};

}  // namespace qv::test
