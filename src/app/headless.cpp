#include "app/headless.hpp"

#include <filesystem>
#include <system_error>

#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/background_wiring.hpp"
#include "app/messages.hpp"
#include "platform/termination_signal.hpp"

namespace qv::app {

int run_headless(App& app, const core::CommandLine& command_line, std::ostream& err) {
  // Without a window this line is all a user sees: what runs, where, and how to end it.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(app.data_root(), ec);
  if (ec) folder = app.data_root();
  const std::string gateway = app.gateway_address();
  err << msg::kHeadlessDataFolder << folder.lexically_normal().string();
  if (gateway.empty()) {
    err << msg::kHeadlessGatewayStopped;
  } else {
    err << msg::kHeadlessGatewayAt << gateway;
  }
  err << msg::kHeadlessHowToStop << std::endl;
  // Trace resumes and the update state is followed here too; an isolated
  // verification run has no loop, as with windows.
  std::optional<boost::asio::io_context> runtime;
  std::thread loop;
  if (!command_line.arg_value("--vorna-root")) {
    runtime.emplace();
    boost::asio::co_spawn(*runtime, shell::background_loop(background_loop_parts(app, command_line)),
                          boost::asio::detached);
    loop = std::thread([&runtime] { runtime->run(); });
  }
  platform::wait_for_termination_signal();
  if (runtime) {
    runtime->stop();
    loop.join();
    // The loop's frame goes with its runtime, and with it any hold on the core
    // lock that the exit below needs.
    runtime.reset();
  }
  return app.close_for_exit(err);
}

}  // namespace qv::app
