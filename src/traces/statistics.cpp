/*
 * Recomputes per-session usage, cost and classification from the session files and sums usage for
 * the dashboard. Requests for work leave marks on the store (one dirty session or a full rebuild),
 * and at most one background job per store takes them up. The job copies what it needs under the
 * store mutex, reads files without it, then takes it again to publish into the overlays. A changed
 * statistics_generation makes it throw its results away. With background work off, the same
 * recomputation runs on the caller's thread. The totals are built on request from the session list
 * and the usage-only part of the index.
 */
#include "traces/statistics.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "platform/durable_append.hpp"
#include "platform/text.hpp"
#include "protocol/first_user_prompt.hpp"
#include "traces/classification.hpp"
#include "traces/content_store.hpp"
#include "traces/cost_snapshot.hpp"
#include "traces/digests.hpp"
#include "traces/record_hooks.hpp"
#include "traces/json_access.hpp"
#include "traces/pricing.hpp"
#include "traces/retention.hpp"
#include "traces/trace_record.hpp"
#include "traces/usage_aggregates.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;

std::string id_of(const json::value& summary) { return std::string(as_string(member(&summary, "id")).value_or("")); }

struct WorkerRegistry {
  std::mutex mutex;
  std::vector<std::thread> threads;  // guarded by mutex
  // Workers that have ended and wait to be joined, so that a long run does not
  // keep every finished worker's thread until shutdown.
  std::vector<std::thread::id> ended;  // guarded by mutex
  // A worker still running at exit is waited for rather than abandoned mid-cycle.
  ~WorkerRegistry() {
    // Joins without taking the mutex: a worker needs it to note its own end, so holding it here
    // would wait forever.
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
};

WorkerRegistry& workers() {
  static WorkerRegistry registry;
  return registry;
}

using OverlayMap = std::map<std::string, json::object>;

struct CycleResults {
  OverlayMap usage;
  OverlayMap classification;
};

// Stops early once superseded, so the results may cover just some of the sessions; the job checks
// the generation again before it publishes them. An empty `superseded` means run to the end. A
// session with nothing to refresh gets no entry.
CycleResults recompute_all(const json::value& index, const fs::path& root, const PriceRules& rules,
                           const std::function<bool()>& superseded) {
  CycleResults results;
  const json::array* sessions = as_array(member(&index, "sessions"));
  if (!sessions) return results;
  for (const auto& summary : *sessions) {
    if (superseded && superseded()) break;
    SessionRecomputation done = recompute_session(summary, root, rules, superseded);
    if (superseded && superseded()) break;
    const std::string id = id_of(summary);
    if (done.usage) results.usage[id] = std::move(*done.usage);
    if (done.classification) results.classification[id] = std::move(*done.classification);
  }
  return results;
}

// Keyed by views into the index's own ids: built under the store's lock for every
// session the index lists, it allocates nothing per session.
using SummariesById = std::unordered_map<std::string_view, const json::value*>;

SummariesById summaries_by_id(const json::value& index) {
  SummariesById map;
  if (const json::array* sessions = as_array(member(&index, "sessions"))) {
    map.reserve(sessions->size());
    // The first of two summaries with the same id wins, and one without an id goes under the empty
    // text. The index must outlive the map unchanged.
    for (const auto& summary : *sessions) map.emplace(as_string(member(&summary, "id")).value_or(""), &summary);
  }
  return map;
}

// Tells whether a result worked out from the copied summary still fits: the session must stand in
// both indexes with an equal summary.
bool same_session_summary(const SummariesById& a, const SummariesById& b, const std::string& id) {
  auto left = a.find(id);
  auto right = b.find(id);
  return left != a.end() && right != b.end() && *left->second == *right->second;
}

// Runs cycles until no marks are left. It holds the store weakly, so a long read does not keep a
// closed store alive. In each pass the handle is declared before the lock, so the mutex is
// released before the handle can destroy the store.
void run_statistics_job(std::weak_ptr<TraceStore> weak) {
  while (true) {
    TraceStoreHandle store = weak.lock();
    if (!store) return;
    std::unique_lock lock(store->mutex);
    if (!store->rebuild_all && store->dirty_sessions.empty()) {
      // Cleared under the same mutex that guarded the look at the marks. A caller that holds it
      // while marking therefore either has its mark seen here or finds the flag clear and starts a
      // new worker.
      store->statistics_busy.store(false);
      return;
    }
    // Read before the marks are taken and compared before publishing. Marks set while the files
    // are being read stay on the store for the next cycle.
    const std::uint64_t generation = store->statistics_generation.load();
    const bool all = std::exchange(store->rebuild_all, false);
    const std::set<std::string> dirty = std::exchange(store->dirty_sessions, {});
    // Only the sessions to recompute are copied: the store stays taken while the
    // copy is made, and the index grows with every session ever recorded.
    json::value copy;
    if (all) {
      copy = store->index.copy();
    } else {
      const std::set<std::string_view> wanted(dirty.begin(), dirty.end());
      json::array kept;
      if (const json::value sessions = store->index.copy_sessions(); sessions.is_array()) {
        for (const auto& summary : sessions.get_array()) {
          if (wanted.contains(as_string(member(&summary, "id")).value_or(""))) kept.push_back(summary);
        }
      }
      copy = json::object{{"sessions", std::move(kept)}};
    }
    const fs::path root = store->trace_root;
    const PriceRules rules = store->reference_prices;
    lock.unlock();
    // Lets go of the handle for the slow part; `superseded` then reports a store that has ended as
    // well as a newer generation.
    store.reset();

    auto superseded = [&weak, generation] {
      TraceStoreHandle alive = weak.lock();
      return !alive || alive->statistics_generation.load() != generation;
    };
    CycleResults results = recompute_all(copy, root, rules, superseded);

    store = weak.lock();
    if (!store) return;
    lock = std::unique_lock(store->mutex);
    // The dirty ids taken above are not put back. A full rebuild, which raises the generation,
    // covers them anyway; after a stop the next pass finds no marks and ends, unless new ones were
    // set.
    if (store->statistics_generation.load() != generation) continue;

    const auto before = summaries_by_id(copy);
    // Held summaries are compared as read back, and stay held.
    const json::value held = store->index.held() ? store->index.copy() : json::value();
    const auto now = summaries_by_id(store->index.held() ? held : store->index.tree());
    // Sessions that left the index since their overlay was written lose it here, whichever
    // sessions this cycle recomputed.
    for (auto* overlay : {&store->usage_overlay, &store->classification_overlay}) {
      for (auto it = overlay->begin(); it != overlay->end();) {
        it = now.contains(it->first) ? std::next(it) : overlay->erase(it);
      }
    }
    for (auto& [id, entry] : results.usage) {
      // A session written to during the read has another summary by now, so its result is out of
      // date and the overlay it had stays.
      if (same_session_summary(before, now, id)) store->usage_overlay[id] = std::move(entry);
    }
    for (auto& [id, entry] : results.classification) {
      if (!same_session_summary(before, now, id)) continue;
      // Must come before the move: `key` points into `entry`.
      if (const json::value* key = entry.if_contains("clientConversationKey")) note_conversation_key(*store, id, *key);
      store->classification_overlay[id] = std::move(entry);
    }
    ++store->statistics_revision;
    // Marks set during the read send the loop round again with the busy flag still up, so no
    // second worker starts beside this one.
    if (!store->rebuild_all && store->dirty_sessions.empty()) {
      store->statistics_busy.store(false);
      if (store->detail_limit_bytes == 0) apply_trace_retention(*store);
      store->events.send(kResetEvent);
      return;
    }
    store->events.send(kResetEvent);
  }
}

// Sessions recorded before the current classification get their first record classified again.
std::optional<json::object> classify_first_record(const fs::path& path) {
  // Reads just the first line. A file that is missing, empty or unreadable as a record gives
  // nothing, and the session keeps the classification it has.
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  auto parsed = core::parse_json(line);
  if (!parsed) return std::nullopt;
  auto resolved = resolve_trace_content(path, *parsed);
  if (!resolved) return std::nullopt;
  return classify_trace_request(*resolved, protocol::first_user_prompt_view);
}

// True for a frozen cost that needs correcting, or one marked incomplete although a price rule was
// stored with it. A snapshot that lacks costComplete does not count as incomplete.
bool snapshot_needs_recompute(const json::value& snapshot) {
  if (needs_price_correction(snapshot)) return true;
  const json::value* complete = member(&snapshot, "costComplete");
  return complete && *complete == false && as_object(member(&snapshot, "priceRule"));
}

// Whether the summary's aggregates have their present shape, so that the session file need not be
// read. One model without knownFieldCounts is enough to fail.
bool aggregates_current(const json::value& summary) {
  const json::object* by_model = as_object(member(&summary, "usageByModel"));
  if (!by_model || !as_object(member(&summary, "cacheHitUsage"))) return false;
  for (const auto& model : *by_model) {
    if (!as_object(member(&model.value(), "knownFieldCounts"))) return false;
  }
  return as_count(member(&summary, "costSnapshotVersion")) == 1u;
}

// Sums for one period. cost_complete starts true and can just turn false, so an empty bucket
// reports a complete cost of 0; once it is false, cost_usd holds the known part of the cost.
struct Bucket {
  std::uint64_t tokens = 0;
  double cost_usd = 0.0;
  bool cost_complete = true;
  std::uint64_t known_cost_requests = 0;

  json::object to_json() const {
    return {{"tokens", tokens},
            {"costUsd", cost_usd},
            {"costComplete", cost_complete},
            {"knownCostRequests", known_cost_requests}};
  }
};

// The local calendar date of an instant, with the offset local time had then.
std::optional<std::string> local_date(std::uint64_t ms) {
  // Half the signed range leaves room to add the offset without overflow. Example: 23:30 UTC on
  // 2024-01-01 with an offset of +3,600,000 ms gives 2024-01-02.
  if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2)) return std::nullopt;
  const auto at = static_cast<std::int64_t>(ms);
  return format_utc_date(at + platform::local_utc_offset_ms(at));
}

// Midnight UTC of a "%Y-%m-%d" key, none for any other text.
std::optional<std::int64_t> date_key_ms(std::string_view key) {
  auto ms = parse_rfc3339_ms(std::string(key) + "T00:00:00Z");
  // Formatting the instant back must give the same text, so a date that parsing would shift, such
  // as February 30 read as March 1, is refused.
  if (!ms || format_utc_date(*ms) != key) return std::nullopt;
  return ms;
}

}  // namespace

// Fills `usage` and `classification` independently; what stays unset leaves the caller's overlay
// entry as it was. The file is read in full just when the summary's costs or aggregates are out of
// date.
SessionRecomputation recompute_session(const json::value& summary, const fs::path& trace_root,
                                       const PriceRules& rules, const std::function<bool()>& superseded) {
  SessionRecomputation result;
  auto text = as_string(member(&summary, "jsonlPath"));
  if (!text) return result;
  const fs::path path(*text);
  // The path comes from the index; a file that does not lie directly in the trace root is not
  // opened.
  if (path.parent_path() != trace_root) return result;

  if (as_count(member(&summary, "captureClassificationVersion")) != 1u) result.classification = classify_first_record(path);

  bool needs_recompute = false;
  if (const json::array* native = as_array(member(&summary, "nativeUsage"))) {
    for (const auto& snapshot : *native) needs_recompute = needs_recompute || snapshot_needs_recompute(snapshot);
  }
  if (!needs_recompute && aggregates_current(summary)) return result;

  std::ifstream in(path, std::ios::binary);
  if (!in) return result;
  const TraceRecordHooks hooks = trace_record_hooks();
  std::map<std::string, PriceRules> rule_for_model;
  json::value usage_by_model = json::object{};
  json::value cache_hits;
  json::array snapshots;
  std::string line;
  while (std::getline(in, line)) {
    // The empty result drops the classification found above too, as do the two returns below: a
    // record that cannot be parsed or resolved would leave the sums short, so no partial sums are
    // handed out.
    if (superseded && superseded()) return {};
    if (platform::is_blank(line)) continue;
    auto parsed = core::parse_json(line);
    if (!parsed) return {};
    auto record = resolve_trace_content(path, *parsed);
    if (!record) return {};
    const std::string model(as_string(at_path(*record, {"request", "model"})).value_or(""));
    auto rule = rule_for_model.find(model);
    if (rule == rule_for_model.end()) {
      PriceRules one;
      // No match is kept as an empty rule list, so each model is looked up once per file.
      if (json::value found = reference_rule_for_model(rules, model); !found.is_null()) one.push_back(std::move(found));
      rule = rule_for_model.emplace(model, std::move(one)).first;
    }
    json::value refreshed = refresh_record_cost_view(rule->second, std::move(*record), hooks);
    add_model_usage(usage_by_model, refreshed);
    count_known_usage_fields(cache_hits, value_or_null(member(&refreshed, "usage")));
    // One entry per record, null where it has no snapshot, so that the array's size is the number
    // of records read.
    snapshots.push_back(value_or_null(member(&refreshed, "costSnapshot")));
  }
  if (in.bad() || snapshots.empty()) return result;

  const std::uint64_t read = snapshots.size();
  const auto trace_count = as_count(member(&summary, "traceCount"));
  // The file and the summary disagree on the number of records, so costs summed from the file
  // cannot stand for the whole session and are marked incomplete.
  if (trace_count && *trace_count != read) {
    for (auto& model : usage_by_model.get_object()) {
      if (!model.value().is_object()) continue;
      json::value& captured = model.value().get_object()["capturedCost"];
      if (!captured.is_object()) captured = json::object{};
      captured.get_object()["complete"] = false;
    }
    for (auto& snapshot : snapshots) {
      if (snapshot.is_object()) snapshot.get_object()["costComplete"] = false;
    }
  }
  if (cache_hits.is_object()) {
    const std::uint64_t known = as_count(cache_hits.get_object().if_contains("knownRequests")).value_or(0);
    const std::uint64_t excluded = as_count(cache_hits.get_object().if_contains("excludedRequests")).value_or(0);
    // Requests the file no longer shows count as excluded. With traceCount 10, 6 known and 1
    // excluded, excluded becomes 4, so both add up to 10; with traceCount 5 the numbers stay as
    // they are.
    if (trace_count && *trace_count >= known + excluded) cache_hits.get_object()["excludedRequests"] = *trace_count - known;
  }

  // Corrected or older costs are replaced as a whole. Otherwise the summary's own totals stand and
  // just the missing counts are filled in.
  if (needs_recompute || as_count(member(&summary, "costSnapshotVersion")) != 1u) {
    std::uint64_t total = 0;
    for (const auto& snapshot : snapshots) total += as_count(member(&snapshot, "tokens")).value_or(0);
    result.usage = json::object{{"cacheHitUsage", cache_hits},
                                {"usageByModel", usage_by_model},
                                {"nativeUsage", snapshots},
                                {"totalTokens", total},
                                {"costViewBasis", needs_recompute ? "frozen-rate-correction" : "legacy-current-reference"}};
  } else {
    json::value own = value_or_null(member(&summary, "usageByModel"));
    if (!own.is_object()) own = json::object{};
    for (auto& model : own.get_object()) {
      const json::value* counts = at_path(usage_by_model, {model.key(), "knownFieldCounts"});
      // Adds counts to models the summary lists already; a model found in the file alone is not
      // added.
      if (counts && model.value().is_object()) model.value().get_object()["knownFieldCounts"] = *counts;
    }
    result.usage = json::object{{"cacheHitUsage", cache_hits}, {"usageByModel", std::move(own)}};
  }
  return result;
}

void rebuild_trace_statistics(TraceStore& store) {
  if (store.background_statistics) {
    spawn_statistics_job(store, std::nullopt);
    return;
  }
  CycleResults results = recompute_all(store.index.tree(), store.trace_root, store.reference_prices, {});
  // Replaces the usage overlay whole, while classifications are merged in: a session that yields
  // none this time keeps its earlier entry.
  store.usage_overlay = std::move(results.usage);
  for (auto& [id, entry] : results.classification) {
    if (const json::value* key = entry.if_contains("clientConversationKey")) note_conversation_key(store, id, *key);
    store.classification_overlay[id] = std::move(entry);
  }
  ++store.statistics_revision;
}

// Call with the store mutex held. Without a session id everything is rebuilt, and the raised
// generation cuts a running cycle short; a single dirty session lets that cycle finish first.
void spawn_statistics_job(TraceStore& store, const std::optional<std::string>& session_id) {
  if (session_id) {
    store.dirty_sessions.insert(*session_id);
  } else {
    store.rebuild_all = true;
    store.statistics_generation.fetch_add(1);
  }
  // The marks are set before this test, so a worker already running picks them up.
  if (store.statistics_busy.exchange(true)) return;
  WorkerRegistry& registry = workers();
  std::lock_guard lock(registry.mutex);
  // These workers noted their end as their last act, so joining them under the registry mutex
  // hardly waits. An id whose thread was already taken by join_statistics_workers is skipped.
  for (const auto& id : registry.ended) {
    auto found = std::find_if(registry.threads.begin(), registry.threads.end(),
                              [&id](const std::thread& thread) { return thread.get_id() == id; });
    if (found == registry.threads.end()) continue;
    found->join();
    registry.threads.erase(found);
  }
  registry.ended.clear();
  registry.threads.emplace_back([weak = store.self_ref] {
    run_statistics_job(weak);
    std::lock_guard ended_lock(workers().mutex);
    workers().ended.push_back(std::this_thread::get_id());
  });
}

// Takes over from a running job: the raised generation voids its results and the cleared marks
// leave it nothing more to do. Switching background_statistics off for the call makes the rebuild
// run here, so the overlays are up to date on return. Needs the store mutex held.
void finish_statistics_inline(TraceStore& store) {
  if (!store.background_statistics || !store.statistics_busy.load()) return;
  store.statistics_generation.fetch_add(1);
  store.rebuild_all = false;
  store.dirty_sessions.clear();
  store.background_statistics = false;
  rebuild_trace_statistics(store);
  store.background_statistics = true;
}

void rebuild_statistics_at_gateway_start(const TraceStoreHandle& store) {
  if (!store) return;
  std::lock_guard lock(store->mutex);
  rebuild_trace_statistics(*store);
}

// Asks a running cycle to give up, without waiting for it; join_statistics_workers does the
// waiting.
void stop_trace_statistics(TraceStore& store) { store.statistics_generation.fetch_add(1); }

// Do not call with a store mutex held: a worker may need it to finish. The threads are swapped out
// and joined without the registry mutex, which each worker takes at its end. The loop repeats
// because a new worker may have started meanwhile.
void join_statistics_workers() {
  while (true) {
    std::vector<std::thread> taken;
    {
      std::lock_guard lock(workers().mutex);
      taken.swap(workers().threads);
    }
    if (taken.empty()) return;
    for (auto& thread : taken) thread.join();
    std::lock_guard lock(workers().mutex);
    workers().ended.clear();
  }
}

json::object trace_usage_statistics(const TraceStoreHandle& store) {
  const std::uint64_t now = core::now_unix_ms();
  std::lock_guard lock(store->mutex);
  return trace_usage_statistics(*store, now);
}

json::object trace_usage_statistics(const TraceStore& store, std::uint64_t now_ms) {
  Bucket total, today, week;
  json::array series;
  const auto today_date = local_date(now_ms);
  const std::optional<std::int64_t> today_ms = today_date ? date_key_ms(*today_date) : std::nullopt;

  auto count_summary = [&](const json::value& summary) {
    if (!summary.is_object()) return;
    const json::array* native = as_array(member(&summary, "nativeUsage"));
    // Without single events there are just token sums, so tokens with no price make the cost
    // incomplete.
    if (!native) {
      const std::uint64_t tokens = as_count(member(&summary, "totalTokens")).value_or(0);
      total.tokens += tokens;
      if (tokens > 0) total.cost_complete = false;
      if (const json::object* daily = as_object(member(&summary, "dailyUsage"))) {
        for (const auto& day : *daily) {
          auto ms = date_key_ms(day.key());
          if (!ms || !today_ms) continue;
          const std::uint64_t t = as_count(member(&day.value(), "tokens")).value_or(0);
          // Both are UTC midnights, so the difference is in whole days whatever the clock changes.
          // With today 2024-03-10, the key 2024-03-04 gives 6 and counts for the week, 2024-03-03
          // gives 7 and does not; a future date is negative and is left out.
          const std::int64_t days_before = (*today_ms - *ms) / 86'400'000;
          if (days_before == 0) {
            today.tokens += t;
            if (t > 0) today.cost_complete = false;
          }
          if (days_before >= 0 && days_before < 7) {
            week.tokens += t;
            if (t > 0) week.cost_complete = false;
          }
        }
      }
      if (const json::array* points = as_array(member(&summary, "recentRatePoints"))) {
        for (const auto& point : *points) series.push_back(point);
      }
      return;
    }
    for (const auto& event : *native) {
      const std::uint64_t at = as_count(member(&event, "atMs")).value_or(0);
      const std::uint64_t t = as_count(member(&event, "tokens")).value_or(0);
      // The known part of a cost is preferred. An event with knownCostUsd 0.02 and costComplete
      // false adds 0.02 and one known request, and marks its buckets incomplete.
      std::optional<double> cost = as_number(member(&event, "knownCostUsd"));
      if (!cost) cost = as_number(member(&event, "costUsd"));
      const json::value* flag = member(&event, "costComplete");
      const bool complete = flag && flag->is_bool() ? flag->get_bool() : as_number(member(&event, "costUsd")).has_value();
      auto add = [&](Bucket& bucket) {
        bucket.tokens += t;
        bucket.cost_usd += cost.value_or(0.0);
        if (cost) ++bucket.known_cost_requests;
        if (!complete) bucket.cost_complete = false;
      };
      add(total);
      if (today_date && local_date(at) == today_date) add(today);
      // The week here is the last 7 x 24 hours, not calendar days. The first test keeps the
      // unsigned subtraction from wrapping for an event later than now.
      if (at >= now_ms || now_ms - at <= 604'800'000) add(week);
      series.push_back(json::object{{"at", format_ms_rfc3339(at)}, {"tokens", t}});
    }
  };

  for (const auto& session : list_trace_sessions(store)) count_summary(session);
  // The usage-only part is counted as a summary of its own, then the entries of its two lists.
  if (const json::value* usage_only = member(&store.index.without_sessions(), "usageOnly")) {
    count_summary(*usage_only);
    if (const json::array* legacy = as_array(member(usage_only, "legacy"))) {
      for (const auto& entry : *legacy) count_summary(entry);
    }
    if (const json::array* summaries = as_array(member(usage_only, "summaries"))) {
      for (const auto& entry : *summaries) count_summary(entry);
    }
  }

  std::vector<json::value> points(series.begin(), series.end());
  std::stable_sort(points.begin(), points.end(), [](const json::value& a, const json::value& b) {
    auto left = as_string(member(&a, "at"));
    auto right = as_string(member(&b, "at"));
    // Points without a time sort first and equal to one another, which keeps the ordering valid;
    // they are also the first to go at the cut below.
    if (!left || !right) return !left && right;
    return *left < *right;
  });
  json::array kept;
  // Keeps the latest 1000 points: of 1200, the first 200 are dropped.
  const std::size_t from = points.size() > 1000 ? points.size() - 1000 : 0;
  for (std::size_t i = from; i < points.size(); ++i) kept.push_back(std::move(points[i]));
  return {{"total", total.to_json()}, {"today", today.to_json()}, {"week", week.to_json()}, {"series", std::move(kept)}};
}

void reload_reference_price_table(TraceStore& store) {
  PriceRules rules = load_reference_price_cache(store.data_root);
  if (rules == store.reference_prices) return;
  {
    // The rules and the per-model entries change under one lock, so a holder of this mutex does
    // not meet new rules beside old entries. It is released before the rebuild, which may read
    // many files.
    std::lock_guard answer_path(store.answer_path_mutex);
    store.reference_prices = std::move(rules);
    store.reference_price_by_model.clear();
  }
  rebuild_trace_statistics(store);
}

}  // namespace qv::traces
