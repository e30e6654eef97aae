#pragma once

// What the installation routines ask of the system: the per-user installation
// registration, the running program's own file, the images of the other running
// processes, an executable's version strings and the applications menu entry.
// On Linux there is no registered installation and no version resource: updates
// are portable only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

class InstallationHost {
 public:
  virtual ~InstallationHost() = default;

  // A text value of the installation registration; nothing when it or the record is missing.
  virtual std::optional<std::string> registration_value(std::string_view name) const = 0;
  virtual std::optional<std::filesystem::path> own_executable() const = 0;
  // The image of every other running process that can be read; an errno when the
  // process table itself cannot be listed.
  virtual std::expected<std::vector<std::filesystem::path>, int> other_process_images() const = 0;
  // The path with every link resolved; nothing when it does not resolve.
  virtual std::optional<std::filesystem::path> canonical(const std::filesystem::path& path) const = 0;
  // One string of an executable's version resource, or the reason there is none.
  virtual std::expected<std::string, std::string> version_string(const std::filesystem::path& executable,
                                                                 std::string_view key) const = 0;
  // The menu entry that starts the program.
  virtual std::filesystem::path shortcut_path() const = 0;
  virtual bool exists(const std::filesystem::path& path) const = 0;
  // The program a menu entry starts; nothing when it cannot be read.
  virtual std::optional<std::filesystem::path> shortcut_target(const std::filesystem::path& shortcut) const = 0;
  virtual std::expected<void, std::string> remove_file(const std::filesystem::path& path) const = 0;

  // The program the launch-at-login entry starts; nothing when there is no entry
  // or it names no program.
  virtual std::optional<std::filesystem::path> login_entry_program() const = 0;
  virtual std::expected<void, std::string> remove_login_entry() const = 0;

  // A property of the previous edition's Windows Installer product; nothing when
  // the product or the property is unknown.
  virtual std::optional<std::string> installer_product_property(std::string_view product_code,
                                                                std::string_view name) const = 0;
  // The system's Windows Installer program, or why it cannot be found.
  virtual std::expected<std::filesystem::path, std::string> installer_program() const = 0;

  // Runs a program with no window and its output discarded, and waits for it;
  // its exit code, or the system's error text when it could not be run.
  virtual std::expected<int, std::string> run_hidden(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args) const = 0;

  // Waits up to `limit` for a process to end: true when it ended (or never
  // existed), false when it still runs, the reason when it cannot be watched.
  virtual std::expected<bool, std::string> wait_for_exit(std::uint32_t pid, std::chrono::milliseconds limit) const = 0;
  virtual std::uint32_t own_pid() const = 0;
};

// The Linux host: no registration, no version resource ("安装包缺少有效版本信息"),
// no Windows Installer, running copies from /proc/<pid>/exe, the menu entry
// "qel-vask.desktop" in the user's applications folder read through its Exec key,
// and the autostart entry in place of the launch-at-login value.
std::unique_ptr<InstallationHost> make_installation_host();

// The program an applications entry's Exec key starts: its first argument, with
// the key's string escapes and the argument's quoting undone. Nothing without one.
std::optional<std::string> desktop_entry_program(std::string_view entry_text);

}  // namespace qv::platform
