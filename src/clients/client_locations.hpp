#pragma once

// Where each wired coding client keeps its configuration files, in the fixed
// order the takeover builders address them by position. Clients let the user move
// their folders with environment variables; an isolated run ignores all of them
// and keeps every client folder under <data root>/client-home, so that a test
// never touches the real profile. Nothing here writes; only a few folders and the
// VS Code user-data index are read.
//
// On Linux a path is absolute when it starts with "/", and only "/" separates
// components. Client folders that live under the roaming application data folder
// elsewhere live under $XDG_CONFIG_HOME (else ~/.config), and those under the
// local one under $XDG_DATA_HOME (else ~/.local/share).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

namespace fs = std::filesystem;

// The part of the process environment that client locations and installation
// detection read, taken once so that one request sees one consistent picture.
struct ClientEnvironment {
  // Variables that are set, with their raw bytes (an empty value is set).
  std::map<std::string, std::string, std::less<>> variables;
  // The user's home folder; empty when none is known.
  fs::path home;
  // Absent when the process cannot tell its current folder.
  std::optional<fs::path> current_dir;
  // The root under which the machine's shared program folders (/usr, /opt, /snap,
  // /var/lib/flatpak) are searched: "/" for the running program.
  fs::path system_root = "/";

  // The running process's own environment.
  static ClientEnvironment from_process();
  const std::string* get(std::string_view name) const;
};

// Directory entries examined per listed folder (Harness profiles, VS Code profiles).
inline constexpr std::size_t kProfileEntryLimit = 128;

// Absolute in the Linux sense: the text starts with "/".
bool is_absolute_text(std::string_view path);

// A folder or a regular file (after links); an entry that cannot be read is neither.
bool is_folder(const fs::path& path);
bool is_plain_file(const fs::path& path);

// "." dropped, ".." removes the previous component (never the root), others kept.
fs::path normalize_lexically(const fs::path& path);

// VAR's folder when it is set and, after a leading "~" component is replaced by
// the home folder, absolute; the default otherwise, and always in isolated mode.
fs::path env_dir_or_home_default(bool isolated, const ClientEnvironment& env, std::string_view variable,
                                 const fs::path& default_folder);

// <data root>/client-home in isolated mode, else the user's home folder.
fs::path client_home_dir(const core::Vorna& core, const ClientEnvironment& env);

// The client's configuration files in list order; an empty list for clients whose
// files are not edited here.
std::expected<std::vector<fs::path>, std::string> resolve_client_config_paths(const core::Vorna& core,
                                                                              std::string_view client_id,
                                                                              const ClientEnvironment& env);

// Every path a client's recovery evidence may name: the configured files plus the
// VS Code profile folders on disk and the default Qwen and WorkBuddy places, so
// that an undo still finds files the user has since moved the client away from.
std::expected<std::vector<fs::path>, std::string> check_evidence_paths(const core::Vorna& core,
                                                                       std::string_view client_id,
                                                                       const ClientEnvironment& env);

}  // namespace qv::clients
