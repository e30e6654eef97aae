/*
 * Answers the installation routines' questions on Linux from /proc, the user's applications folder
 * and the autostart entry; a question with no counterpart here gets a fixed empty result or error
 * text. The host object has no fields, so its methods need no call order and an answer reflects
 * the system at that moment. The longest path is the menu entry's: shortcut_path names the file,
 * shortcut_target reads it under a size cap, and desktop_entry_program extracts the program from
 * its text.
 */
#include "platform/installation_host.hpp"

#include <cctype>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/autostart.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShortcutName = "qel-vask.desktop";
constexpr std::string_view kNoVersionResource = "安装包缺少有效版本信息";
constexpr std::string_view kNoInstallerProgram = "无法定位 Windows Installer";
// A setup or uninstaller has no time limit of its own; this only keeps the
// arithmetic of the wait finite.
constexpr std::chrono::hours kNoTimeLimit{24 * 365};
constexpr std::chrono::milliseconds kExitPollInterval{100};
// A larger menu entry makes read_regular fail, and shortcut_target then answers nothing.
constexpr std::uint64_t kShortcutCap = 64 * 1024;

// The key's string escapes: "\\" stands for a backslash, "\s" "\n" "\t" "\r" for white space.
std::string unescape_string_value(std::string_view value) {
  std::string out;
  for (std::size_t index = 0; index < value.size(); ++index) {
    // A backslash that ends the value has nothing to escape and is kept as it is.
    if (value[index] != '\\' || index + 1 == value.size()) {
      out += value[index];
      continue;
    }
    const char next = value[++index];
    // Any other escaped character stands for itself, which also covers the double backslash.
    out += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  return out;
}

fs::path applications_dir() {
  // A relative XDG_DATA_HOME is ignored like an unset one, so the result does not depend on the
  // working directory.
  if (auto data = env_var("XDG_DATA_HOME"); data && !data->empty() && fs::path(*data).is_absolute()) {
    return fs::path(*data) / "applications";
  }
  return home_dir() / ".local" / "share" / "applications";
}

class LinuxInstallationHost final : public InstallationHost {
 public:
  std::optional<std::string> registration_value(std::string_view) const override { return std::nullopt; }

  std::optional<fs::path> own_executable() const override {
    auto own = current_executable();
    return own ? std::optional<fs::path>(*own) : std::nullopt;
  }

  std::expected<std::vector<fs::path>, int> other_process_images() const override {
    std::error_code ec;
    fs::directory_iterator entries("/proc", ec);
    if (ec) return std::unexpected(ec.value());
    const std::string own = std::to_string(current_pid());
    std::vector<fs::path> images;
    // A failed increment ends the loop with `ec` set; the check after it then reports the error
    // instead of passing off a partial list as complete.
    for (fs::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
      const std::string name = entries->path().filename().string();
      // Only all-digit names in /proc are processes; this one is left out because callers ask
      // about the others.
      if (name == own || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code unreadable;
      // The link cannot be read for kernel threads, for processes that have just ended and,
      // without privileges, for other users' processes. Those are skipped without failing the
      // listing.
      fs::path image = fs::read_symlink(entries->path() / "exe", unreadable);
      if (!unreadable) images.push_back(std::move(image));
    }
    if (ec) return std::unexpected(ec.value());
    return images;
  }

  std::optional<fs::path> canonical(const fs::path& path) const override {
    auto resolved = real_path(path);
    return resolved ? std::optional<fs::path>(*resolved) : std::nullopt;
  }

  std::expected<std::string, std::string> version_string(const fs::path&, std::string_view) const override {
    return std::unexpected(std::string(kNoVersionResource));
  }

  fs::path shortcut_path() const override { return applications_dir() / kShortcutName; }

  bool exists(const fs::path& path) const override {
    auto info = entry_info(path);
    // An entry that cannot be examined counts as existing; only a confirmed absence gives false. A
    // dangling link exists too, since entry_info looks at the link itself.
    return !info || info->kind != EntryKind::absent;
  }

  std::optional<fs::path> shortcut_target(const fs::path& shortcut) const override {
    auto text = read_regular(shortcut, kShortcutCap);
    if (!text || !*text) return std::nullopt;
    auto program = desktop_entry_program(**text);
    return program ? std::optional<fs::path>(*program) : std::nullopt;
  }

  std::expected<void, std::string> remove_file(const fs::path& path) const override {
    std::error_code ec;
    // Removing an absent file sets no error, so it counts as success.
    fs::remove(path, ec);
    if (ec) return std::unexpected(os_error_message(ec.value()));
    return {};
  }

  std::optional<fs::path> login_entry_program() const override { return autostart_entry_program(autostart_dir()); }

  std::expected<void, std::string> remove_login_entry() const override {
    return set_autostart_entry(autostart_dir(), {}, false);
  }

  std::optional<std::string> installer_product_property(std::string_view, std::string_view) const override {
    return std::nullopt;
  }

  std::expected<fs::path, std::string> installer_program() const override {
    return std::unexpected(std::string(kNoInstallerProgram));
  }

  std::expected<int, std::string> run_hidden(const fs::path& program, const std::vector<std::string>& args) const override {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto outcome = run_child(argv, kNoTimeLimit);
    if (!outcome) return std::unexpected(outcome.error());
    // A non-zero exit code is still a value here; the error side is kept for a run that gave no
    // outcome.
    return outcome->exit_code;
  }

  std::expected<bool, std::string> wait_for_exit(std::uint32_t pid, std::chrono::milliseconds limit) const override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Liveness is tested before the deadline, so a process already gone gives true even with a
    // zero limit. The answer can come up to one interval late: with a limit of 250 ms the tests
    // fall near 0, 100, 200 and 300 ms, and the last one gives false.
    while (process_is_alive(pid)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kExitPollInterval);
    }
    return true;
  }

  std::uint32_t own_pid() const override { return current_pid(); }
};

}  // namespace

std::unique_ptr<InstallationHost> make_installation_host() { return std::make_unique<LinuxInstallationHost>(); }

// The first Exec key in the [Desktop Entry] group decides: if it yields no program, later ones are
// not tried. Undoing goes from the outside in: string escapes, then quoting, then doubled percent
// signs.
std::optional<std::string> desktop_entry_program(std::string_view entry_text) {
  bool in_entry = false;
  while (!entry_text.empty()) {
    const std::size_t end = entry_text.find('\n');
    std::string_view line = entry_text.substr(0, end);
    entry_text.remove_prefix(end == std::string_view::npos ? entry_text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      // Any other group header switches the search off, so the Exec key of a desktop action is not
      // mistaken for the main one.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || !line.starts_with("Exec=")) continue;
    // This must come before the quotes are read, because a quoted argument carries two layers of
    // backslashes: "/opt/a\\$b" becomes "/opt/a\$b" here, and the loop below turns that into
    // /opt/a$b.
    const std::string value = unescape_string_value(line.substr(5));
    std::string program;
    std::size_t index = 0;
    if (!value.empty() && value[0] == '"') {
      for (index = 1; index < value.size() && value[index] != '"'; ++index) {
        // Stepping over the backslash takes the next character literally, so an escaped quote does
        // not end the argument.
        if (value[index] == '\\' && index + 1 < value.size()) ++index;
        program += value[index];
      }
      if (index == value.size()) return std::nullopt;  // the quote never closes
    } else {
      for (; index < value.size() && value[index] != ' ' && value[index] != '\t'; ++index) program += value[index];
    }
    std::string unpercent;
    for (std::size_t at = 0; at < program.size(); ++at) {
      unpercent += program[at];
      // A doubled percent sign stands for one: /opt/100%%/qv gives /opt/100%/qv. A single one is
      // kept.
      if (program[at] == '%' && at + 1 < program.size() && program[at + 1] == '%') ++at;
    }
    if (unpercent.empty()) return std::nullopt;
    return unpercent;
  }
  return std::nullopt;
}

}  // namespace qv::platform
