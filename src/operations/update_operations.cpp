#include "operations/update_operations.hpp"

#include <memory>
#include <utility>

#include "core/json_access.hpp"
#include "maintenance/update_check.hpp"
#include "maintenance/update_download.hpp"
#include "net/blocking_pool.hpp"

namespace qv::operations {
namespace json = boost::json;
using Source = std::shared_ptr<const maintenance::UpdateSource>;

namespace {

std::string_view status_of(const json::object& state) {
  const json::value* status = state.if_contains("status");
  return status != nullptr && status->is_string() ? std::string_view(status->get_string()) : std::string_view();
}

OperationResult answer(std::expected<json::object, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return json::value(std::move(*outcome));
}

net::Awaitable<core::UpdateHandle> copy_handle(const core::CoreHandle& core) {
  core::CoreLock::Hold hold = co_await core->lock();
  co_return core->state_while_held(hold).updates;
}

net::Awaitable<OperationResult> check(core::UpdateHandle handle, Source source) {
  auto checking = maintenance::run_update_check(std::move(handle), *source);
  co_return json::value(co_await std::move(checking));
}

net::Awaitable<OperationResult> download(core::UpdateHandle handle, Source source) {
  auto starting = maintenance::start_update_download(std::move(handle), *source);
  co_return answer(co_await std::move(starting));
}

// The interface's own paths: the handle is copied under the core lock, which is
// let go before the check's network exchange or the download task begins.
net::Awaitable<OperationResult> check_unlocked(OwnCall& call, Source source) {
  auto copying = copy_handle(call.core);
  core::UpdateHandle handle = co_await std::move(copying);
  auto checking = check(std::move(handle), std::move(source));
  co_return co_await std::move(checking);
}

net::Awaitable<OperationResult> download_unlocked(OwnCall& call, Source source) {
  auto copying = copy_handle(call.core);
  core::UpdateHandle handle = co_await std::move(copying);
  auto starting = download(std::move(handle), std::move(source));
  co_return co_await std::move(starting);
}

net::Awaitable<OperationResult> decline_unlocked(OwnCall& call) {
  auto copying = copy_handle(call.core);
  core::UpdateHandle handle = co_await std::move(copying);
  auto declining = net::await_blocking<OperationResult>(
      [handle = std::move(handle)] { return answer(maintenance::decline_update(handle)); });
  co_return co_await std::move(declining);
}

net::Awaitable<OperationResult> check_automatic(core::UpdateHandle handle, Source source) {
  if (status_of(maintenance::update_state_snapshot(handle)) != "idle") {
    co_return json::value(maintenance::update_state_snapshot(handle));
  }
  auto checking = check(std::move(handle), std::move(source));
  co_return co_await std::move(checking);
}

net::Awaitable<OperationResult> download_automatic(CoreCall& call, Source source) {
  const core::UpdateHandle handle = call.core.updates;
  const core::Vorna* core = &call.core;
  // Reads declined-update.json: file work, done on the pool while the core lock is held.
  auto deciding = net::await_blocking<bool>([core] { return maintenance::automatic_update_allowed(*core); });
  const bool allowed = co_await std::move(deciding);
  if (!allowed || status_of(maintenance::update_state_snapshot(handle)) != "available") {
    co_return json::value(maintenance::update_state_snapshot(handle));
  }
  auto starting = download(handle, std::move(source));
  co_return co_await std::move(starting);
}

}  // namespace

void add_update_arms(Registries& registries, maintenance::UpdateSource given) {
  const Source source = std::make_shared<const maintenance::UpdateSource>(std::move(given));
  registries.core.add_arm("getUpdateState", [](CoreCall& call) -> net::Awaitable<OperationResult> {
    co_return json::value(maintenance::update_state_snapshot(call.core.updates));
  });
  registries.core.add_arm("checkForUpdates", [source](CoreCall& call) { return check(call.core.updates, source); });
  registries.core.add_arm("checkForAutomaticUpdates",
                          [source](CoreCall& call) { return check_automatic(call.core.updates, source); });
  registries.core.add_arm("downloadUpdate", [source](CoreCall& call) { return download(call.core.updates, source); });
  registries.core.add_arm("downloadAutomaticUpdate",
                          [source](CoreCall& call) { return download_automatic(call, source); });
  registries.core.add_arm("cancelUpdate", blocking_arm([](CoreCall& call) {
                            return answer(maintenance::decline_update(call.core.updates));
                          }));
  registries.line.add_arm("checkForUpdates", [source](OwnCall& call) { return check_unlocked(call, source); });
  registries.window.add_arm("checkForUpdates", [source](OwnCall& call) { return check_unlocked(call, source); });
  registries.window.add_arm("downloadUpdate", [source](OwnCall& call) { return download_unlocked(call, source); });
  registries.window.add_arm("cancelUpdate", decline_unlocked);
}

}  // namespace qv::operations
