#include "operations/metadata_operations.hpp"

#include <utility>

#include "catalog/metadata_refresh.hpp"
#include "core/state_snapshot.hpp"

namespace qv::operations {
namespace json = boost::json;

namespace {

// The refresh takes the core lock itself, after the service's own lock: the
// handle is copied under the core lock and the lock let go before it starts.
net::Awaitable<OperationResult> refresh_metadata(OwnCall& call) {
  core::MetadataHandle service;
  {
    core::CoreLock::Hold hold = co_await call.core->lock();
    service = call.core->state_while_held(hold).metadata;
  }
  json::value request = call.args.empty() ? catalog::full_refresh_request("manual") : call.first;
  auto refreshing = catalog::run_metadata_refresh(std::move(service), call.core, call.above, std::move(request));
  co_return co_await std::move(refreshing);
}

OperationResult get_metadata_state(CoreCall& call) { return core::read_metadata_refresh_state(call.core.data_root); }

}  // namespace

void add_metadata_arms(Registries& registries) {
  registries.line.add_arm("refreshMetadata", refresh_metadata);
  registries.window.add_arm("refreshMetadata", refresh_metadata);
  registries.core.add_arm("getMetadataState", blocking_arm(get_metadata_state));
}

}  // namespace qv::operations
