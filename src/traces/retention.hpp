#pragma once

// Detail records stay only while the trace root fits its size limit, and the
// user may remove them at any time. Every removal folds the removed sessions'
// usage into index "usageOnly" first (unless asked to discard it), rewrites
// index.json under the writer lease, and deletes only files that lie directly in
// the trace root and that nobody holds open. A conversation that a request is
// writing to is never removed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "traces/trace_store.hpp"

namespace qv::traces {

// Regular files directly in the trace root, lock files left out; 0 when unlistable.
std::uint64_t trace_root_size(const std::filesystem::path& trace_root);
// Directory entries trace_root_size has looked at in this process, in total.
std::uint64_t trace_root_entries_counted();

// The functions below take the store with its mutex held.

// Runs the size limit or the detail clearing; the outcome goes to retention_notice.
void apply_trace_retention(TraceStore& store);
// `index_later`: under the gateway's lease, where index.json follows the writer's
// cadence; the removals then leave it to the writer's next index write, as appends
// do, instead of rewriting the whole index once per removed conversation.
std::expected<void, std::string> enforce_trace_size_limit(TraceStore& store, bool index_later = false);
// Removes the conversation of session `id`; false when no listed session has that id.
// The caller holds a verified lease and has passed the index test.
std::expected<bool, std::string> delete_trace_sessions(TraceStore& store, std::string_view id, bool discard_usage);
// Removes every session nobody is writing to, and stray session files.
std::expected<void, std::string> clear_trace_details(TraceStore& store);

}  // namespace qv::traces
