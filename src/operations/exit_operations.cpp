#include "operations/exit_operations.hpp"

#include "operations/shell.hpp"

namespace qv::operations {
namespace {

net::Awaitable<OperationResult> confirm_application_exit(OwnCall& call) {
  {
    core::CoreLock::Hold hold = co_await call.core->lock();
    core::Vorna& state = call.core->state_while_held(hold);
    if (auto stopped = call.above.stop_gateway(state, true); !stopped) co_return std::unexpected(stopped.error());
  }
  // The exit request runs the exit sequence again, now with the gateway stopped.
  if (call.shell != nullptr) call.shell->request_exit(0);
  co_return boost::json::value(nullptr);
}

}  // namespace

void add_exit_arms(Registries& registries) {
  registries.window.add_arm("confirmApplicationExit", confirm_application_exit);
}

}  // namespace qv::operations
