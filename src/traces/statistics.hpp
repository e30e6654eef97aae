#pragma once

// Usage statistics recomputed from the session files when the summaries in
// index.json are outdated (older layout, corrected prices, incomplete costs, an
// older classification) or a session must be recounted. Results go to the
// store's in-memory overlays, never into index.json. The work runs inline under
// the store mutex, or on one worker thread that reads the files without the
// mutex and drops results that a newer request has made obsolete. Workers hold
// only a weak handle of the store; join_statistics_workers waits for them at
// shutdown.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "traces/trace_store.hpp"

namespace qv::traces {

// The functions below take the store with its mutex held.
void rebuild_trace_statistics(TraceStore& store);
// Prices with the rules of the data folder's price cache from now on; when they
// differ from the rules in use, the statistics are recounted with them.
void reload_reference_price_table(TraceStore& store);
// With an id only that session is recomputed; without, every session, and a
// running cycle is superseded.
void spawn_statistics_job(TraceStore& store, const std::optional<std::string>& session_id);
// Stops a running job and recomputes inline, so that deletions see current overlays.
void finish_statistics_inline(TraceStore& store);

// Recomputes every session's statistics on the worker; the program calls it when
// the gateway starts, as the store's open does. Locks the store.
void rebuild_statistics_at_gateway_start(const TraceStoreHandle& store);

// Raises the generation so that a running job stops at its next check. Locks nothing.
void stop_trace_statistics(TraceStore& store);
// Waits for every statistics worker started so far. Called at shutdown, without
// any store mutex held (a worker may need it to end its cycle).
void join_statistics_workers();

struct SessionRecomputation {
  std::optional<boost::json::object> usage;           // overlay entry
  std::optional<boost::json::object> classification;  // overlay entry
};
// Recomputes one session summary from its file; `superseded` is tested before each line.
SessionRecomputation recompute_session(const boost::json::value& summary, const std::filesystem::path& trace_root,
                                       const PriceRules& rules, const std::function<bool()>& superseded = {});

// The usage totals that the interface shows: {"total", "today", "week", "series"}.
// Buckets are {"tokens", "costUsd", "costComplete", "knownCostRequests"}; "today"
// is the local calendar day of `now_ms`, each event dated in the local time zone
// with the offset in force at its own instant; the week is a rolling window of
// 7 x 24 hours. Takes the store with its mutex held.
boost::json::object trace_usage_statistics(const TraceStore& store, std::uint64_t now_ms);
// The same for the current time and local calendar day; locks the store itself.
boost::json::object trace_usage_statistics(const TraceStoreHandle& store);

}  // namespace qv::traces
