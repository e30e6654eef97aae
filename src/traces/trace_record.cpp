/*
 * Brings a stored trace record up to date for a reader: fills in a missing start time, then
 * decides from the stored "costSnapshot" whether its cost must be worked out again. A snapshot of
 * version 1 stays as it is unless it needs a price correction or says it is incomplete. With any
 * other version, or no snapshot, the record is priced as an older one. Both pricing paths first
 * normalise the raw usage again, then replace the snapshot and name the path taken in
 * "costViewBasis".
 */
#include "traces/trace_record.hpp"

#include "traces/cost_snapshot.hpp"
#include "traces/digests.hpp"
#include "traces/json_access.hpp"

namespace qv::traces {
namespace {

// The record's usage normalised again from a raw usage object, when the hook is there.
void renormalize_usage(json::object& record, const json::value& raw, std::string_view protocol,
                       const TraceRecordHooks& hooks) {
  if (!raw.is_object() || !hooks.trace_record_usage) return;
  const json::value holder = json::object{{"usage", raw}};
  json::value usage = hooks.trace_record_usage(holder, protocol, record);
  record["usage"] = std::move(usage);
}

// Older records carry only the RFC 3339 start.
void fill_start_ms_from_text(json::object& fields) {
  if (!as_count(fields.if_contains("startedAtMs"))) {
    if (auto started = as_string(fields.if_contains("startedAt"))) {
      // Text that doesn't parse, or a start before 1970 (a negative count), leaves the field as it
      // was; "1970-01-01T00:00:01Z" gives 1000.
      if (auto ms = parse_rfc3339_ms(*started); ms && *ms >= 0) fields["startedAtMs"] = static_cast<std::uint64_t>(*ms);
    }
  }
}

// A frozen price that is known to be wrong or incomplete is applied again.
void reapply_frozen_price(const PriceRules& reference_prices, json::value& record, const json::value* raw,
                          const TraceRecordHooks& hooks) {
  json::object& fields = record.get_object();
  const std::string protocol(as_string(at_path(record, {"usageEvidence", "upstream", "protocol"})).value_or(""));
  // `raw` points into the record that is about to change, so a copy is passed. Without it the
  // usage stays and only the price is applied again.
  if (raw) renormalize_usage(fields, json::value(*raw), protocol, hooks);
  json::object refreshed = refresh_cost_snapshot(reference_prices, record);
  fields["costSnapshot"] = std::move(refreshed);
  fields["costViewBasis"] = "frozen-rate-correction";
}

// Records from before cost snapshots are priced with the current rules.
void price_record_without_snapshot(const PriceRules& reference_prices, json::value& record, const json::value* raw,
                                   const TraceRecordHooks& hooks) {
  json::object& fields = record.get_object();
  json::value raw_usage = raw && raw->is_object() ? *raw : json::value(nullptr);
  // The stream's events are searched only when the evidence holds no usage object; if they have
  // none either, the null leaves the stored usage alone.
  if (!raw_usage.is_object() && hooks.last_event_usage) {
    if (const json::value* events = at_path(record, {"sse", "events"})) {
      if (auto found = hooks.last_event_usage(*events)) raw_usage = std::move(*found);
    }
  }
  std::string protocol(as_string(at_path(record, {"usageEvidence", "upstream", "protocol"})).value_or(""));
  if (protocol.empty()) protocol = as_string(fields.if_contains("protocol")).value_or("");
  if (protocol.empty()) protocol = "openai-responses";
  // Comes before the snapshot is built, which is handed the record with this usage in it.
  renormalize_usage(fields, raw_usage, protocol, hooks);
  fields["costViewBasis"] = "legacy-current-reference";
  json::object rebuilt = build_cost_snapshot(reference_prices, record);
  fields["costSnapshot"] = std::move(rebuilt);
}

}  // namespace

json::value refresh_record_cost_view(const PriceRules& reference_prices, json::value record,
                                     const TraceRecordHooks& hooks) {
  if (!record.is_object()) return record;
  json::object& fields = record.get_object();

  // A stored compaction request is marked as a record written now would be.
  if (hooks.detect_compaction) hooks.detect_compaction(fields);
  fill_start_ms_from_text(fields);

  // Taken only after the steps above: they may add members, which can move the object's storage
  // and leave this reference dangling.
  const json::value& stored = value_or_null(fields.if_contains("costSnapshot"));
  const bool version_one = as_count(member(&stored, "version")) == 1u;
  const json::value* complete = member(&stored, "costComplete");
  const json::value* raw = at_path(record, {"usageEvidence", "upstream", "raw"});

  if (needs_price_correction(stored) || (version_one && complete && *complete == false)) {
    reapply_frozen_price(reference_prices, record, raw, hooks);
  } else if (!version_one) {
    price_record_without_snapshot(reference_prices, record, raw, hooks);
  }
  return record;
}

}  // namespace qv::traces
