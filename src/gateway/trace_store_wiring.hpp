#pragma once

// The gateway's side of the trace store: finished captures become records in the
// conversation's session file, and the start and stop drive the store's writer
// lease, its index and its gateway-active flag.

#include <memory>

#include "gateway/context.hpp"
#include "traces/trace_store.hpp"

namespace qv::gateway {

// Appends every finished capture to the store. A record that cannot be stored is
// reported on standard error and never reaches the client's answer.
class StoreTraceCaptures final : public TraceCaptureSink {
 public:
  explicit StoreTraceCaptures(traces::TraceStoreHandle store) : store_(std::move(store)) {}
  void store(FinishedCapture capture) override;

 private:
  traces::TraceStoreHandle store_;
};

// Fills the trace seams of the start and the stop (writer lease, index adoption,
// active flag) and the capture sink with the store. Seams already set stay.
void install_trace_store_seams(GatewaySeams& seams, const traces::TraceStoreHandle& store);

}  // namespace qv::gateway
