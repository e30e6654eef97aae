#pragma once

// The trace store operations of the core dispatcher: the index diagnosis and its
// repair, and the removal of the whole recorded history. They reach the program's
// trace store through TraceStoreAccess, which the program's subsystems provide
// beside core::Subsystems.

#include "operations/registry.hpp"
#include "traces/trace_store.hpp"

namespace qv::operations {

class TraceStoreAccess {
 public:
  virtual ~TraceStoreAccess() = default;
  // The open trace store, null while none is open; called with the core mutex held.
  virtual traces::TraceStoreHandle trace_store() = 0;
  // Puts a store opened on a new trace folder in the old one's place; the old one goes.
  virtual void replace_trace_store(traces::TraceStoreHandle store) = 0;
};

// Store mutex held. Rebuilds index.json from the session files of the trace root.
// `confirmed_sha256`: the digest of the diagnosis the user confirmed, when given.
OperationResult apply_trace_index_repair(traces::TraceStore& store, const boost::json::value& confirmed_sha256);
// Store mutex held. Deletes every session and the usage-only totals.
std::expected<void, std::string> clear_trace_history(traces::TraceStore& store);

void add_trace_store_arms(Registries& registries);

}  // namespace qv::operations
