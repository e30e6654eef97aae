#pragma once

// What the store does with its index when it opens, under a writer lease of its
// own: a temporary index file left by a process that died is removed (under the
// lease it can only be this program's), session lines cut off by a crash are
// taken back to the last whole line, summaries whose session files hold records
// that index.json lacks are brought up to date from those files, and an index that
// cannot be read at all is rebuilt from them instead of keeping the store shut.

#include <expected>
#include <string>

#include "traces/trace_store.hpp"

namespace qv::traces {

// The largest index.json that is still read to keep what only it holds (usage of
// removed sessions, unknown keys) when it grew past the ordinary read cap.
inline constexpr std::uint64_t kIndexSalvageCap = 1024ULL * 1024 * 1024;

// Store mutex and a writer lease held. `unreadable`: index.json could not be read
// with the ordinary cap at open.
std::expected<void, std::string> recover_trace_index(TraceStore& store, bool unreadable);

}  // namespace qv::traces
