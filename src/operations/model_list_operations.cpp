/*
 * Fetches a connection's model list and tests a provider connection, each in two variants. The
 * in_phases variants take the core lock themselves and let it go for the network part; the
 * under_lock variants run inside a lock their caller already holds. A fetch goes through
 * prepare_on_pool, catalog::fetch_connection_models and apply_on_pool, with one job passed along
 * all three, and the first step that fails ends it with its error text. add_model_list_arms binds
 * the variants to the names of the three dispatchers.
 */
#include "operations/model_list_operations.hpp"

#include <string>
#include <utility>

#include "accounts/subscription_models.hpp"
#include "catalog/model_fetch.hpp"
#include "clients/connection_test.hpp"
#include "core/client_routes.hpp"
#include "core/running_gateway.hpp"
#include "net/blocking_pool.hpp"

namespace qv::operations {
namespace json = boost::json;

namespace {

using FetchJob = std::expected<catalog::ModelFetchJob, std::string>;
using Applied = std::expected<json::array, std::string>;

// A subscription connection's list comes from one of its platform's accounts.
void attach_subscription_source(const core::Vorna& core, catalog::ModelFetchJob& job) {
  // Both conditions are needed: a job for another kind of connection takes no account source, and
  // without subscription stores there is nothing to build one from, so the job goes on unchanged.
  if (job.subscription && core.subscription_stores) {
    job.subscription_source = accounts::make_subscription_model_source(core.subscription_stores);
  }
}

OperationResult entries_result(Applied entries) {
  if (!entries) return std::unexpected(std::move(entries.error()));
  return json::value(std::move(*entries));
}

// The preparation reads the Codex sign-in and the application writes the cache
// and the clients' files: both on the pool for blocking work, the core lock held
// by the calling operation throughout.
net::Awaitable<FetchJob> prepare_on_pool(const core::Vorna& core, std::string_view name, const json::value& args,
                                         bool running, std::shared_ptr<const catalog::OfficialCatalog> official) {
  // The lambda may refer to core and args because this coroutine waits for it to finish; the text
  // behind name must live as long, while official is copied so that the catalogue stays alive on
  // the pool.
  auto preparing = net::await_blocking<FetchJob>([&core, name, &args, running, official] {
    FetchJob job = catalog::prepare_model_fetch(core, name, args, running, official);
    if (job) attach_subscription_source(core, *job);
    return job;
  });
  co_return co_await std::move(preparing);
}

// entries is taken by value so that it lives in this coroutine's frame, where the pool's lambda
// can move from it; core and job stay the caller's.
net::Awaitable<Applied> apply_on_pool(core::Vorna& core, const catalog::ModelFetchJob& job, json::array entries,
                                      bool running) {
  auto applying = net::await_blocking<Applied>([&core, &job, &entries, running] {
    return catalog::apply_fetched_models(core, job, std::move(entries), running);
  });
  co_return co_await std::move(applying);
}

// Line mode and the main window: the lock is released while the service answers.
net::Awaitable<OperationResult> fetch_in_phases(OwnCall& call, std::shared_ptr<const catalog::OfficialCatalog> official) {
  const std::string name(call.name);
  const json::value args = call.first;
  FetchJob job;
  {
    core::CoreLock::Hold hold = co_await call.core->lock();
    const core::Vorna& core = call.core->state_while_held(hold);
    auto preparing = prepare_on_pool(core, name, args, core::gateway_running(core), official);
    // The preparation ends before the braces do, because it works on a core reference that is
    // valid only while the hold lives.
    job = co_await std::move(preparing);
  }
  if (!job) co_return std::unexpected(std::move(job.error()));
  // Built in its own statement: g++ 12 mishandles temporaries inside a co_await expression.
  auto fetching = catalog::fetch_connection_models(*job);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // Other operations may have changed the core since the first hold, so the state and the
  // gateway's status are read again: a gateway started during the download gives running as false
  // above and true here.
  core::CoreLock::Hold hold = co_await call.core->lock();
  core::Vorna& state = call.core->state_while_held(hold);
  auto applying = apply_on_pool(state, *job, std::move(*fetched), core::gateway_running(state));
  co_return entries_result(co_await std::move(applying));
}

// The core dispatcher asked directly: the same steps, the lock held throughout.
net::Awaitable<OperationResult> fetch_under_lock(CoreCall& call, std::shared_ptr<const catalog::OfficialCatalog> official) {
  // One reading serves both pool steps, as the lock is not let go between them.
  const bool running = core::gateway_running(call.core);
  auto preparing = prepare_on_pool(call.core, call.name, call.first, running, official);
  auto job = co_await std::move(preparing);
  if (!job) co_return std::unexpected(std::move(job.error()));
  auto fetching = catalog::fetch_connection_models(*job);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  auto applying = apply_on_pool(call.core, *job, std::move(*fetched), running);
  co_return entries_result(co_await std::move(applying));
}

// Takes its input by value and has no access to the core, which is why it can run with or without
// the lock.
net::Awaitable<OperationResult> test_connection(core::ValidateProviderArgs prepared) {
  auto testing = clients::run_connection_test(std::move(prepared.data_root), std::move(prepared.connection),
                                              std::move(prepared.model));
  auto result = co_await std::move(testing);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return json::value(std::move(*result));
}

// Line mode and the main window: the test runs on copies, after the lock is released.
net::Awaitable<OperationResult> validate_in_phases(OwnCall& call) {
  std::expected<core::ValidateProviderArgs, std::string> prepared;
  {
    core::CoreLock::Hold hold = co_await call.core->lock();
    prepared = core::parse_validate_provider_args(call.core->state_while_held(hold), call.first);
  }
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto testing = test_connection(std::move(*prepared));
  co_return co_await std::move(testing);
}

net::Awaitable<OperationResult> validate_under_lock(CoreCall& call) {
  auto prepared = core::parse_validate_provider_args(call.core, call.first);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto testing = test_connection(std::move(*prepared));
  co_return co_await std::move(testing);
}

}  // namespace

void add_model_list_arms(Registries& registries, std::shared_ptr<const catalog::OfficialCatalog> official) {
  // Plain lambdas, not coroutines: each call copies official into the coroutine's own parameter,
  // so a running fetch does not lean on the lambda's capture.
  auto in_phases = [official](OwnCall& call) { return fetch_in_phases(call, official); };
  auto under_lock = [official](CoreCall& call) { return fetch_under_lock(call, official); };
  for (std::string_view name : {"fetchProviderModels", "fetchModels"}) {
    registries.line.add_arm(name, in_phases);
    registries.window.add_arm(name, in_phases);
    registries.core.add_arm(name, under_lock);
  }
  registries.line.add_arm("validateProvider", validate_in_phases);
  registries.window.add_arm("validateProvider", validate_in_phases);
  registries.core.add_arm("validateProvider", validate_under_lock);
}

}  // namespace qv::operations
