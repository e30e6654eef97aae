#include "app/headless.hpp"

#include <filesystem>
#include <system_error>

#include "app/messages.hpp"
#include "platform/termination_signal.hpp"

namespace qv::app {

int run_headless(App& app, std::ostream& err) {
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
  platform::wait_for_termination_signal();
  return app.close_for_exit(err);
}

}  // namespace qv::app
