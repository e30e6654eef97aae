#include "desktop/window_module.hpp"

#include <cstddef>
#include <span>

#include "desktop/messages.hpp"
#include "platform/library_image.hpp"

// The window library's bytes, placed in the program's file by the build.
extern "C" const std::byte qel_vask_window_image_begin[];
extern "C" const std::byte qel_vask_window_image_end[];

namespace qv::desktop {
namespace {

// Loaded on first use and kept to the end of the process; a failure is kept too,
// so that every later caller gets the same message.
const std::expected<const WindowModule*, std::string>& window_module() {
  static const std::expected<const WindowModule*, std::string> loaded =
      []() -> std::expected<const WindowModule*, std::string> {
    const std::span image(qel_vask_window_image_begin,
                          static_cast<std::size_t>(qel_vask_window_image_end - qel_vask_window_image_begin));
    auto entry = platform::load_library_image(image, "qel-vask-window", kWindowModuleEntry);
    if (!entry) return std::unexpected(std::string(msg::kWindowLibrariesUnavailable) + entry.error());
    return reinterpret_cast<WindowModuleEntry>(*entry)();
  }();
  return loaded;
}

class UnknownIdleClock final : public IdleClock {
 public:
  std::optional<std::chrono::milliseconds> idle() override { return std::nullopt; }
};

}  // namespace

std::expected<void, std::string> open_window_display() {
  const auto& module = window_module();
  if (!module) return std::unexpected(module.error());
  if (!(*module)->open_display()) return std::unexpected(std::string(msg::kNoDisplay));
  return {};
}

std::expected<std::unique_ptr<WindowHost>, std::string> open_window_host(std::vector<CustomScheme> schemes,
                                                                         HostEvents events,
                                                                         std::filesystem::path default_data_directory) {
  const auto& module = window_module();
  if (!module) return std::unexpected(module.error());
  return (*module)->open_host(std::move(schemes), std::move(events), std::move(default_data_directory));
}

std::unique_ptr<IdleClock> open_idle_clock() {
  const auto& module = window_module();
  if (!module) return std::make_unique<UnknownIdleClock>();
  return (*module)->open_idle_clock();
}

}  // namespace qv::desktop
