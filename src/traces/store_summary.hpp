#pragma once

// The figures of a trace store that the program's state snapshot shows: how many
// conversations and requests the index lists, how much the folder holds, and
// what stands in the way of writing.

#include <cstdint>
#include <optional>
#include <string>

#include "traces/trace_store.hpp"

namespace qv::traces {

struct TraceStoreSummary {
  std::uint64_t sessions = 0;
  std::uint64_t traces = 0;  // the sum of the sessions' traceCount
  std::uint64_t storage_bytes = 0;
  std::optional<std::string> storage_notice;  // the retention outcome
  std::optional<std::string> last_error;      // what blocks writes, such as a damaged index
};

// Reads the index under the store's lock and sizes the folder after releasing it,
// so that a large folder never holds up the requests that write records.
TraceStoreSummary trace_store_summary(const TraceStoreHandle& store);

}  // namespace qv::traces
