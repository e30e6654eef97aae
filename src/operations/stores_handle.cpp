/*
 * Hands operation bodies the shared handle to the subscription stores and turns such a body into
 * an arm for either registry. Both wrappers fetch the handle first and answer with its error when
 * it is null, so a body always starts with a real one. They differ in who holds the core lock
 * while the body runs.
 */
#include "operations/stores_handle.hpp"

#include "core/messages.hpp"

namespace qv::operations {

std::expected<StoresHandle, std::string> stores_of(const core::Vorna& core, std::string_view name) {
  if (!core.subscription_stores) {
    return std::unexpected(std::string(core::msg::kOperationNotAvailable) + std::string(name));
  }
  return core.subscription_stores;
}

net::Awaitable<std::expected<StoresHandle, std::string>> clone_stores(OwnCall& call) {
  // The hold is a local of this coroutine and ends with it, while the copied shared pointer keeps
  // the stores alive for the body.
  core::CoreLock::Hold hold = co_await call.core->lock();
  co_return stores_of(call.core->state_while_held(hold), call.name);
}

namespace {

// Coroutines of their own rather than coroutine lambdas: the call lives in the
// awaiting dispatcher's frame, which waits for the work.
net::Awaitable<OperationResult> run_native(StoresBody body, OwnCall& call) {
  auto stores = co_await clone_stores(call);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await body(std::move(*stores), call.first);
}

net::Awaitable<OperationResult> run_core(StoresBody body, CoreCall& call) {
  auto stores = stores_of(call.core, call.name);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await body(std::move(*stores), call.first);
}

}  // namespace

OwnArm native_stores_arm(StoresBody body) {
  return [body](OwnCall& call) { return run_native(body, call); };
}

CoreArm core_stores_arm(StoresBody body) {
  return [body](CoreCall& call) { return run_core(body, call); };
}

}  // namespace qv::operations
