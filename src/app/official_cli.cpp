#include "app/official_cli.hpp"

#include "clients/client_locations.hpp"
#include "clients/installation_detection.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"

namespace qv::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallationsFolder = "installations";
constexpr std::string_view kLocationsKey = "clientInstallationLocations";

// Runs on the blocking pool with the rest of the client's start.
std::optional<fs::path> locate_official_cli(const fs::path& data_root, bool isolated) {
  auto context = isolated ? clients::home_installation_context(data_root / kInstallationsFolder)
                          : clients::scan_linux_installations(clients::ClientEnvironment::from_process());
  // A missing, unreadable or invalid settings file only means no chosen folders.
  if (auto settings = core::read_regular_file(data_root / "settings.json", core::kCap64MiB); settings && *settings) {
    if (auto parsed = core::parse_json(**settings); parsed && parsed->is_object()) {
      context.chosen_locations = clients::client_installation_locations(
          parsed->as_object().if_contains(kLocationsKey), isolated ? std::optional(data_root) : std::nullopt);
    }
  }
  return clients::find_codex_app_executable(context);
}

}  // namespace

signin::OfficialCliSource official_cli_source(const std::vector<std::string>& arguments, bool test_endpoint) {
  return {signin::official_test_cli(arguments, test_endpoint), locate_official_cli};
}

}  // namespace qv::app
