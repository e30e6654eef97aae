/*
 * Puts together what the background loop runs with: the operation tables, the core, the
 * subsystems, a clock, one step for automatic updates and an install callback. The step yields
 * either nothing or an update handoff as JSON; the install callback takes such a handoff with a
 * path and does the work on the blocking pool. The parts hold plain pointers into the App, so the
 * App must outlive them.
 */
#include "app/background_wiring.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "maintenance/update_install.hpp"
#include "net/blocking_pool.hpp"
#include "operations/automatic_updates.hpp"

namespace qv::app {
namespace {

namespace json = boost::json;

// `last_check` is a reference used after a suspension, so the caller's variable must live until
// this coroutine has finished.
net::Awaitable<std::optional<json::value>> automatic_step(const operations::Registries& registries,
                                                          core::CoreHandle core, core::Subsystems& above,
                                                          std::uint64_t elapsed_ms,
                                                          std::optional<std::uint64_t>& last_check, bool window) {
  operations::UpdateTick tick{elapsed_ms, window, last_check};
  auto stepping = operations::automatic_update_step(registries, core, above, tick);
  std::optional<json::object> handoff = co_await std::move(stepping);
  // Copied back whether or not there is a handoff, so the next step starts from the time this one
  // left.
  last_check = tick.last_check;
  if (!handoff) co_return std::nullopt;
  co_return json::value(std::move(*handoff));
}

// Copying this program beside the download and starting it is file and process
// work: it runs on the blocking pool, never on the runtime's threads.
net::Awaitable<std::expected<void, std::string>> install_handoff(
    std::shared_ptr<const platform::InstallationHost> host, std::shared_ptr<const core::CommandLine> command_line,
    std::string path, json::value handoff) {
  // Tested before get_object, which requires an object; any other value is refused with an empty
  // message.
  if (!handoff.is_object()) co_return std::unexpected(std::string());
  // The job owns its path and handoff, and its shared pointers keep the host and the command line
  // alive while it runs on a pool thread.
  auto installing = net::await_blocking<std::expected<void, std::string>>(
      [host, command_line, path = std::move(path), handoff = std::move(handoff.get_object())] {
        return maintenance::install_update(*host, *command_line, path, handoff);
      });
  co_return co_await std::move(installing);
}

}  // namespace

shell::LoopParts background_loop_parts(App& app, const core::CommandLine& command_line) {
  return background_loop_parts(app, command_line, platform::make_installation_host());
}

shell::LoopParts background_loop_parts(App& app, const core::CommandLine& command_line,
                                       std::shared_ptr<const platform::InstallationHost> host) {
  shell::LoopParts parts;
  parts.registries = &app.registries();
  parts.core = app.core();
  parts.above = &app.subsystems();
  parts.clock = shell::system_loop_clock();
  const operations::Registries* registries = parts.registries;
  core::Subsystems* above = parts.above;
  // Captures copies of the handle and the pointers, not `parts` itself, which is a local of this
  // function.
  parts.steps.push_back([registries, core = parts.core, above](std::uint64_t elapsed_ms,
                                                               std::optional<std::uint64_t>& last_check, bool window) {
    return automatic_step(*registries, core, *above, elapsed_ms, last_check, window);
  });
  // The install callback can run long after this call, so it shares a copy of the command line
  // instead of keeping the caller's reference.
  auto line = std::make_shared<const core::CommandLine>(command_line);
  parts.install = [host = std::move(host), line](std::string path, json::value handoff) {
    return install_handoff(host, line, std::move(path), std::move(handoff));
  };
  return parts;
}

}  // namespace qv::app
