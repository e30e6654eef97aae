// The window library's side of the table: built into the library the program
// loads when it opens a window, never into the program itself.

#include "desktop/gtk_host.hpp"
#include "desktop/idle_time.hpp"
#include "desktop/window_module.hpp"

namespace qv::desktop {
namespace {

std::expected<std::unique_ptr<WindowHost>, std::string> open_gtk_host(std::vector<CustomScheme> schemes,
                                                                      HostEvents events,
                                                                      std::filesystem::path default_data_directory) {
  auto host = GtkHost::open(std::move(schemes), std::move(events), std::move(default_data_directory));
  if (!host) return std::unexpected(std::move(host.error()));
  return std::unique_ptr<WindowHost>(std::move(*host));
}

std::unique_ptr<IdleClock> open_x_idle_clock() { return std::make_unique<IdleTime>(); }

constexpr WindowModule kModule{&open_display, &open_gtk_host, &open_x_idle_clock};

}  // namespace
}  // namespace qv::desktop

extern "C" __attribute__((visibility("default"))) const qv::desktop::WindowModule* qel_vask_window_module() {
  return &qv::desktop::kModule;
}
