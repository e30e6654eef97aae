#pragma once

// The readers a trace record is finished with: usage in the form of its
// protocol, the usage of the last event, and the compaction marking.

#include "traces/trace_record.hpp"

namespace qv::traces {

TraceRecordHooks trace_record_hooks();

}  // namespace qv::traces
