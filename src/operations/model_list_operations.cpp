#include "operations/model_list_operations.hpp"

#include <string>
#include <utility>

#include "accounts/subscription_models.hpp"
#include "catalog/model_fetch.hpp"

namespace qv::operations {
namespace json = boost::json;

namespace {

// A subscription connection's list comes from one of its platform's accounts.
void attach_subscription_source(const core::Vorna& core, catalog::ModelFetchJob& job) {
  if (job.subscription && core.subscription_stores) {
    job.subscription_source = accounts::make_subscription_model_source(core.subscription_stores);
  }
}

OperationResult entries_result(std::expected<json::array, std::string> entries) {
  if (!entries) return std::unexpected(std::move(entries.error()));
  return json::value(std::move(*entries));
}

// Line mode and the main window: the lock is released while the service answers.
net::Awaitable<OperationResult> fetch_in_phases(OwnCall& call) {
  const std::string name(call.name);
  const json::value args = call.first;
  std::expected<catalog::ModelFetchJob, std::string> job;
  {
    core::CoreLock::Hold hold = co_await call.core->lock();
    const core::Vorna& core = call.core->state_while_held(hold);
    job = catalog::prepare_model_fetch(core, name, args, call.above.gateway_running());
    if (job) attach_subscription_source(core, *job);
  }
  if (!job) co_return std::unexpected(std::move(job.error()));
  // Built in its own statement: g++ 12 mishandles temporaries inside a co_await expression.
  auto fetching = catalog::fetch_connection_models(*job);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  core::CoreLock::Hold hold = co_await call.core->lock();
  co_return entries_result(catalog::apply_fetched_models(call.core->state_while_held(hold), *job,
                                                         std::move(*fetched), call.above.gateway_running()));
}

// The core dispatcher asked directly: the same steps, the lock held throughout.
net::Awaitable<OperationResult> fetch_under_lock(CoreCall& call) {
  const bool running = call.above.gateway_running();
  auto job = catalog::prepare_model_fetch(call.core, call.name, call.first, running);
  if (!job) co_return std::unexpected(std::move(job.error()));
  attach_subscription_source(call.core, *job);
  auto fetching = catalog::fetch_connection_models(*job);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return entries_result(catalog::apply_fetched_models(call.core, *job, std::move(*fetched), running));
}

}  // namespace

void add_model_list_arms(Registries& registries) {
  for (std::string_view name : {"fetchProviderModels", "fetchModels"}) {
    registries.line.add_arm(name, fetch_in_phases);
    registries.core.add_arm(name, fetch_under_lock);
  }
}

}  // namespace qv::operations
