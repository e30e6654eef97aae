#pragma once

// Whether a coding client is installed, and whether the program may manage its
// model list, judged only from the file system and the environment: a client is
// never started to find out. The places to look are gathered once per request
// into an InstallationContext and reused for every client. A folder the user
// chose for a client decides alone for that client.
//
// On Linux a command is a regular file with an execute bit and no extension, and
// there are no packaged apps; the machine scan looks at PATH, the package
// managers' prefixes, the usual program folders and the programs that desktop
// entries start.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/client_locations.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

namespace fs = std::filesystem;

struct InstallationContext {
  std::vector<fs::path> command_folders;
  std::vector<fs::path> app_folders;
  std::vector<fs::path> extension_folders;
  // Client id to the folder the user chose; an empty path when the choice is unusable.
  std::map<std::string, fs::path, std::less<>> chosen_locations;
};

// Entries examined per listed folder.
inline constexpr std::size_t kVersionFolderLimit = 64;
inline constexpr std::size_t kExtensionFolderLimit = 512;
inline constexpr std::size_t kAppFolderEntryLimit = 32;

// A regular file (a link to one counts) with an execute bit.
bool is_command_file(const fs::path& path);

// The sub-folders among the first `limit` entries, in listing order.
std::vector<fs::path> list_subfolders(const fs::path& folder, std::size_t limit);

// The places under one home folder alone (an isolated test home, or the user's).
InstallationContext home_installation_context(const fs::path& home);
// The whole machine: the home folder, the environment and the shared program folders.
InstallationContext scan_linux_installations(const ClientEnvironment& env);
// The one folder a user chose: empty lists unless it is an absolute existing folder.
InstallationContext directory_installation_context(const fs::path& folder);

// The settings value clientInstallationLocations as a map, keyed as stored. With an
// isolated root, a folder that does not resolve inside it keeps an empty path.
std::map<std::string, fs::path, std::less<>> client_installation_locations(
    const boost::json::value* stored, const std::optional<fs::path>& isolated_root);

// One application folder holds the client's program, directly, in a folder named
// after the application or one level below it, or as an application bundle.
bool probe_app_directories(const std::vector<fs::path>& app_folders, const std::vector<std::string>& app_names,
                           std::string_view client_id, const std::vector<std::string>& command_names);
bool is_cline_extension_dir(const fs::path& folder);
// Cline 4 or later, the first release whose model list the program can manage.
bool cline_extension_supported(const fs::path& folder);

bool detect_client_installation(const InstallationContext& context, std::string_view client_id);
// False only for VS Code older than 1.122 and for Cline without a supported
// extension or command.
bool client_supports_model_management(const InstallationContext& context, std::string_view client_id);
// The Codex program that ships inside the ChatGPT or Codex desktop app, or a
// `codex` command outside any app's folder.
std::optional<fs::path> find_codex_app_executable(const InstallationContext& context);

// One row of the detection result: {id, installed, modelManagement, installationLocation}.
boost::json::object client_installation_row(const boost::json::value& catalogue_row, const InstallationContext& context,
                                            const boost::json::value* stored_locations);

// What the whole-catalogue detection needs of the core state, copied under the
// core lock so that the slow search itself can run without it.
struct ClientDetectionInputs {
  std::optional<fs::path> test_home;
  std::map<std::string, fs::path, std::less<>> chosen_locations;
  // The settings value clientInstallationLocations as stored; null when absent.
  boost::json::value stored_locations;
};

// The isolated test home, when detection must not see the machine: in isolated
// mode QEL_CLIENT_INSTALLATIONS_TEST_HOME (absolute and inside the data folder)
// when the process runs in a line mode ("--rpc", "--smoke"), else
// <data root>/installations.
std::optional<fs::path> installation_test_home(const core::Vorna& core, const ClientEnvironment& env, bool line_mode);
// The detection context of the core state: the test home or the whole machine,
// plus the folders the user chose (only inside the data folder in isolated mode).
InstallationContext installation_context(const core::Vorna& core, const ClientEnvironment& env, bool line_mode);
ClientDetectionInputs client_detection_inputs(const core::Vorna& core, const ClientEnvironment& env, bool line_mode);
InstallationContext installation_context(const ClientDetectionInputs& inputs, const ClientEnvironment& env);

// {available: true, clients: one row per catalogue row, in catalogue order}. A
// client that cannot be probed counts as not installed; only a catalogue that
// cannot be decoded fails. Blocking file-system work that needs no core state.
std::expected<boost::json::object, std::string> detect_client_installations(const ClientDetectionInputs& inputs,
                                                                            const ClientEnvironment& env);

// A folder the user picked for one client, checked in the order that refuses a
// client without model management before the folder is looked at: the folder's
// canonical form when it holds the client in a version the program can manage.
std::expected<fs::path, std::string> inspect_client_installation(const core::Vorna& core, std::string_view client_id,
                                                                 std::string_view folder);

}  // namespace qv::clients
