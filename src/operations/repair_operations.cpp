/*
 * Answers repairApplication for line mode and the main window by running
 * maintenance::repair_application; the core dispatcher's arm only returns an error. repair copies
 * the metadata handle under the core lock, lets the lock go and turns the report into JSON.
 * repair_from_window puts the cache clearing before that same step and a state event after it.
 */
#include "operations/repair_operations.hpp"

#include <utility>

#include "core/state_snapshot.hpp"
#include "maintenance/application_repair.hpp"
#include "operations/backups.hpp"
#include "operations/messages.hpp"
#include "operations/shell.hpp"
#include "operations/trace_operations.hpp"

namespace qv::operations {
namespace json = boost::json;

namespace {

maintenance::RepairServices repair_services(core::Subsystems& above) {
  maintenance::RepairServices services;
  services.write_backup = [](const core::Vorna& core, std::string_view kind, std::string_view extension,
                             std::string_view content) { return write_backup(core, kind, extension, content); };
  // Looked up when the repair asks, not now. The reference to above must outlive the returned
  // services, and subsystems without TraceStoreAccess give a null handle.
  services.trace_store = [&above]() -> traces::TraceStoreHandle {
    auto* access = dynamic_cast<TraceStoreAccess*>(&above);
    return access == nullptr ? nullptr : access->trace_store();
  };
  return services;
}

net::Awaitable<OperationResult> repair(OwnCall& call) {
  core::MetadataHandle service;
  {
    core::CoreLock::Hold hold = co_await call.core->lock();
    service = call.core->state_while_held(hold).metadata;
  }
  auto repairing = maintenance::repair_application(std::move(service), call.core, call.above, repair_services(call.above));
  auto repaired = co_await std::move(repairing);
  if (!repaired) co_return std::unexpected(std::move(repaired.error()));
  co_return json::value(std::move(*repaired));
}

// The main window's repair also drops the web view's disk cache, first, so that a
// failure there leaves everything else as it was; the page's stored data stays.
net::Awaitable<OperationResult> repair_from_window(OwnCall& call) {
  // Needs a shell, so this arm is for the window registry only; in line mode call.shell is null.
  auto clearing = call.shell->clear_browsing_data(std::string(kMainWindowLabel), false);
  if (auto cleared = co_await std::move(clearing); !cleared) co_return std::unexpected(std::move(cleared.error()));
  auto repairing = repair(call);
  OperationResult report = co_await std::move(repairing);
  if (!report) co_return report;
  // Added only after both the clearing and the repair succeeded; a failed repair returns its error
  // without this key.
  report->get_object()["chromiumCacheCleared"] = true;
  // repair no longer holds the lock, so it is taken again here, and the snapshot sent to the page
  // shows the state after the repair.
  core::CoreLock::Hold hold = co_await call.core->lock();
  core::Vorna& state = call.core->state_while_held(hold);
  call.shell->emit_event("vorna-state", json::value(core::build_state_snapshot(state, call.above.snapshot_inputs())));
  co_return report;
}

}  // namespace

void add_repair_arms(Registries& registries) {
  registries.core.add_arm("repairApplication", [](CoreCall&) -> net::Awaitable<OperationResult> {
    co_return std::unexpected(std::string(msg::kRepairOnlyThroughSharedFlow));
  });
  registries.line.add_arm("repairApplication", repair);
  registries.window.add_arm("repairApplication", repair_from_window);
}

}  // namespace qv::operations
