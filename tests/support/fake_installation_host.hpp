/*
 * Answers each question of the host interface from fields the test fills in, and keeps a trace of
 * what was asked, run, waited for and removed. The overrides are const, so the traces are mutable
 * and can be read after a routine has finished. Existence and path resolution both rest on one
 * lookup over the listed names, with the menu entry as the exception. Removals are noted and
 * change nothing else: a removed path goes on existing unless the test takes it out itself, for
 * instance from the hook that runs during a program.
 */
#pragma once

// An installation host whose registration, processes, version strings and menu
// entry the test sets, and which records what the routines asked and removed.
// Canonical paths resolve through `links` (an alias names its target) and exist
// only for the names in `files` and `folders`. Programs it runs are recorded and
// answer with `exit_code`, after `on_run` has changed what the test wants changed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/installation_host.hpp"

namespace qv::test {

class FakeInstallationHost final : public platform::InstallationHost {
 public:
  // The transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, std::string, std::less<>> registration;
  std::optional<std::filesystem::path> own;
  // An empty vector is a successful answer with no other process, unlike nothing, which gives
  // EACCES.
  std::optional<std::vector<std::filesystem::path>> processes;  // nothing: the table cannot be read
  // List names in normal form and without a trailing slash: canonical() strips that from its
  // argument before looking here, so an entry such as "/opt/app/" would not be found.
  std::set<std::filesystem::path> files;
  std::set<std::filesystem::path> folders;
  // Applied once and to a whole path only. An alias for "/a" does not resolve "/a/x", and a target
  // that is itself an alias is not followed further.
  std::map<std::filesystem::path, std::filesystem::path> links;
  std::map<std::string, std::string, std::less<>> version_strings;  // empty: no version resource
  // Files with version strings of their own, in place of `version_strings`.
  std::map<std::filesystem::path, std::map<std::string, std::string, std::less<>>> file_version_strings;
  std::filesystem::path shortcut = "/home/u/.local/share/applications/qel-vask.desktop";
  std::optional<std::filesystem::path> shortcut_program;  // nothing: the entry cannot be read

  mutable std::vector<std::string> asked;  // registration values and version strings, in order
  mutable std::vector<std::filesystem::path> removed;

  std::optional<std::string> registration_value(std::string_view name) const override {
    // Noted before the lookup, so a value that is absent still shows up among the questions.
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
    // A trailing slash survives normalisation as an empty filename: "/opt/./app/" becomes
    // "/opt/app/", and its parent path is "/opt/app".
    if (resolved.has_filename() == false && resolved.has_parent_path()) resolved = resolved.parent_path();
    if (auto link = links.find(resolved); link != links.end()) resolved = link->second;
    // The target of a link must be listed too, otherwise the alias counts as dangling and gives
    // nothing.
    if (files.contains(resolved) || folders.contains(resolved)) return resolved;
    return std::nullopt;
  }
  std::expected<std::string, std::string> version_string(const std::filesystem::path& executable,
                                                         std::string_view key) const override {
    asked.push_back("version:" + std::string(key));
    auto own = file_version_strings.find(executable);
    // A file's own map replaces the common one entirely, without falling back key by key. The file
    // is looked up by the path as given, not by its canonical form.
    const auto& strings = own == file_version_strings.end() ? version_strings : own->second;
    // No strings at all and one missing key are separate failures with separate texts.
    if (strings.empty()) return std::unexpected(std::string("安装包缺少有效版本信息"));
    auto found = strings.find(key);
    if (found == strings.end()) return std::unexpected(std::string("安装包缺少产品信息"));
    return found->second;
  }
  std::filesystem::path shortcut_path() const override { return shortcut; }
  bool exists(const std::filesystem::path& path) const override {
    // The menu entry follows its own flag, even if its path is also listed in `files`.
    if (path == shortcut) return shortcut_present;
    return canonical(path).has_value();
  }
  std::optional<std::filesystem::path> shortcut_target(const std::filesystem::path&) const override {
    return shortcut_program;
  }
  std::expected<void, std::string> remove_file(const std::filesystem::path& path) const override {
    // Only noted: `files` and `shortcut_present` stay as they were.
    removed.push_back(path);
    return {};
  }

  bool shortcut_present = false;

  std::optional<std::filesystem::path> login_program;
  // When set, removal fails with this text and `login_removed` stays false.
  std::optional<std::string> login_removal_error;
  mutable bool login_removed = false;

  std::map<std::string, std::string, std::less<>> product_properties;  // of any product code
  std::expected<std::filesystem::path, std::string> installer = std::filesystem::path("C:/Windows/System32/msiexec.exe");
  std::expected<int, std::string> exit_code = 0;
  std::function<void()> on_run;
  struct Run {
    std::filesystem::path program;
    std::vector<std::string> args;
  };
  mutable std::vector<Run> runs;

  std::uint32_t pid = 4242;
  std::map<std::uint32_t, std::expected<bool, std::string>> exits;  // missing: ended at once
  mutable std::vector<std::uint32_t> waited;

  std::optional<std::filesystem::path> login_entry_program() const override { return login_program; }
  std::expected<void, std::string> remove_login_entry() const override {
    if (login_removal_error) return std::unexpected(*login_removal_error);
    // `login_program` is left alone, so the entry can still be read after its removal.
    login_removed = true;
    return {};
  }
  std::optional<std::string> installer_product_property(std::string_view, std::string_view name) const override {
    asked.push_back("product:" + std::string(name));
    auto found = product_properties.find(name);
    return found == product_properties.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  std::expected<std::filesystem::path, std::string> installer_program() const override { return installer; }
  std::expected<int, std::string> run_hidden(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) const override {
    runs.push_back({program, args});
    // Runs after the call is recorded and before `exit_code` is read, so the hook can inspect the
    // arguments and still decide this very run's result.
    if (on_run) on_run();
    return exit_code;
  }
  std::expected<bool, std::string> wait_for_exit(std::uint32_t process, std::chrono::milliseconds) const override {
    // Returns at once whatever the timeout; the process is noted even when the scripted answer is
    // an error.
    waited.push_back(process);
    auto found = exits.find(process);
    return found == exits.end() ? std::expected<bool, std::string>(true) : found->second;
  }
  std::uint32_t own_pid() const override { return pid; }
};

}  // namespace qv::test
