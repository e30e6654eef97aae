#include "operations/reset_operations.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/object.hpp>

#include "maintenance/reset_preparation.hpp"
#include "maintenance/reset_worker.hpp"
#include "operations/messages.hpp"
#include "operations/operation_gate.hpp"
#include "platform/process.hpp"

namespace qv::operations {
namespace json = boost::json;

namespace {

OperationResult fail(const char* text) { return std::unexpected(std::string(text)); }

// The dispatcher does not act on the isolated mark: the arm checks the mode and
// the line-request switch itself.
bool isolated_line_mode(const core::Vorna& core) {
  if (!core.isolated) return false;
  const auto arguments = platform::process_arguments();
  return std::ranges::find(arguments, "--rpc") != arguments.end();
}

net::Awaitable<OperationResult> reset_application(CoreCall& call) {
  if (!isolated_line_mode(call.core)) co_return fail(msg::kResetNeedsMainWindow);
  const json::value* flag = call.first.is_object() ? call.first.get_object().if_contains("resetClientConfigs") : nullptr;
  if (flag == nullptr || !flag->is_bool()) co_return fail(msg::kInvalidResetOptions);
  auto preparing = maintenance::prepare_application_reset(call.core, call.above, flag->get_bool());
  auto job = co_await std::move(preparing);
  if (!job) co_return std::unexpected(std::move(job.error()));
  auto starting = maintenance::start_reset_worker(call.core, std::move(*job));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  mark_reset_committed();
  co_return json::value(std::move(*started));
}

}  // namespace

void add_reset_arms(Registries& registries) { registries.core.add_arm("resetApplication", reset_application); }

}  // namespace qv::operations
