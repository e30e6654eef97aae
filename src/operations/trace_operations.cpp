/*
 * Carries out the trace operations: index diagnosis and repair, storage policy, folder changes,
 * history clearing and the dashboard window. The arms at the end find the trace store through the
 * subsystems object, lock its mutex and call the functions above, which expect that lock to be
 * held. Functions that rewrite the index work under a writer lease and check that the file is
 * still the one they know before they replace it. Folder changes and policy changes go through
 * settings.json, and memory follows the file. Most changes answer with a new state snapshot for
 * the page.
 */
#include "operations/trace_operations.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>

#include "core/clock.hpp"
#include "core/folders.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/running_gateway.hpp"
#include "core/settings.hpp"
#include "core/sha256.hpp"
#include "core/state_snapshot.hpp"
#include "core/vorna.hpp"
#include "net/blocking_pool.hpp"
#include "operations/folder_checks.hpp"
#include "operations/messages.hpp"
#include "operations/shell.hpp"
#include "platform/text.hpp"
#include "traces/dashboard_server.hpp"
#include "traces/index_diagnosis.hpp"
#include "traces/retention.hpp"
#include "traces/session_files.hpp"
#include "traces/statistics.hpp"
#include "traces/writer_lease.hpp"

namespace qv::operations {
namespace json = boost::json;
namespace fs = std::filesystem;
using core::as_string;
using core::member;

namespace {

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

// Null covers both a subsystems object that offers no trace store access and one that has no store
// at present, so callers need a single check.
traces::TraceStoreHandle store_of(core::Subsystems& above) {
  auto* access = dynamic_cast<TraceStoreAccess*>(&above);
  return access == nullptr ? nullptr : access->trace_store();
}

// A kept record answers a request the gateway really relayed.
bool is_complete_record(const json::object& record) {
  const json::value* request = record.if_contains("request");
  const json::value* response = record.if_contains("response");
  return as_string(record.if_contains("id")).has_value() && request != nullptr && request->is_object() &&
         response != nullptr && response->is_object();
}

// The summary of one session file from its complete records, none when it has none.
std::expected<std::optional<json::object>, std::string> summary_from_file(traces::TraceStore& store,
                                                                          const json::value& candidate) {
  // The file must lie directly in the trace folder. With the root /d/traces, /d/traces/a.jsonl is
  // accepted and /d/traces/sub/a.jsonl is refused, because its parent path differs. Without an id
  // in the candidate the stem, here "a", becomes the session name.
  const auto path_text = as_string(member(candidate, "jsonlPath"));
  if (!path_text) return std::unexpected(msg::kInvalidRepairPath);
  const fs::path path(*path_text);
  if (path.parent_path() != store.trace_root) return std::unexpected(msg::kRepairPathOutside);
  const std::string name(as_string(member(candidate, "id")).value_or(path.stem().string()));
  std::optional<json::object> summary;
  auto scan = traces::scan_session_file(path, [&](json::object record) {
    if (!is_complete_record(record)) return;
    // Prices are those the store knows now, as for a record written today.
    record.erase("costSnapshot");
    // The first complete record both starts the summary and is then replayed into it like the
    // rest. The summary must be started before the replay, which moves the record away.
    if (!summary) summary = traces::start_session_summary(record, name, path);
    traces::replay_trace_record(store, *summary, name, std::move(record));
  });
  if (!scan) return std::unexpected(scan.error());
  // Set after the replay, so that the id and path of the scanned file have the last word over
  // anything the records carried.
  if (summary) {
    (*summary)["id"] = name;
    (*summary)["jsonlPath"] = path.string();
  }
  return summary;
}

// Returns a pointer into the given index, valid as long as that index is not changed. If several
// sessions share a path, the first one wins.
const json::value* session_with_path(const json::value& index, std::string_view path) {
  const json::value* sessions = member(index, "sessions");
  if (sessions == nullptr || !sessions->is_array()) return nullptr;
  for (const auto& session : sessions->get_array()) {
    if (session.is_object() && as_string(member(session, "jsonlPath")) == path) return &session;
  }
  return nullptr;
}

// A missing file reads as empty text, so callers compare the two cases alike; a real read error is
// still passed on.
std::expected<std::string, std::string> read_index_text(const fs::path& path) {
  auto read = core::read_regular_file(path, core::kGuardedTargetCap);
  if (!read) return std::unexpected(read.error());
  return read->value_or("");
}

// Rebuilds the index from the session files in four stages: diagnose, rebuild summaries, fold the
// usage of vanished sessions into the totals, replace the file. The caller holds the store's mutex
// and a lease. The live index is exchanged at the end, after the file has been replaced, so an
// error on the way leaves the store with its former index.
OperationResult repair_locked(traces::TraceStore& store, const json::value& confirmed) {
  // The writer's own write of the index, if one is in flight, lands first: the
  // repair reads and replaces the file as it then is.
  if (auto finished = traces::finish_index_write(store); !finished) return fail(finished.error());
  auto diagnosis = traces::diagnose_trace_index(store.trace_root);
  if (!diagnosis) return fail(diagnosis.error());
  if (core::is_nonempty_array(diagnosis->if_contains("contentErrors"))) return fail(msg::kRepairContentErrors);
  const std::string digest(as_string(diagnosis->if_contains("indexSha256")).value_or(""));
  // A text argument is the digest the user confirmed and must equal the present one. Any other
  // kind of value, null included, skips this comparison.
  if (confirmed.is_string() && confirmed.get_string() != digest) return fail(msg::kIndexChangedOutside);

  const fs::path index_path = store.trace_root / traces::kIndexFileName;
  auto first_read = core::read_regular_file(index_path, core::kGuardedTargetCap);
  if (!first_read) return fail(first_read.error());
  const bool had_file = first_read->has_value();
  const std::string before = first_read->value_or("");
  // An index that does not parse, or has no sessions array, is not carried over; the repair then
  // starts from a new index. Otherwise the other members of the old index stay.
  json::value base = traces::new_trace_index();
  if (auto parsed = core::parse_json(before); parsed && parsed->is_object()) {
    if (const json::value* sessions = parsed->get_object().if_contains("sessions"); sessions && sessions->is_array()) {
      base = std::move(*parsed);
    }
  }

  json::array rebuilt;
  std::set<std::string> kept_paths;
  if (const json::value* candidates = diagnosis->if_contains("candidates"); candidates && candidates->is_array()) {
    for (const auto& candidate : candidates->get_array()) {
      auto built = summary_from_file(store, candidate);
      if (!built) return fail(built.error());
      // A file without a complete record yields no summary and no session. Its path does not enter
      // kept_paths either, so an old entry for it counts as dropped further down.
      if (!*built) continue;
      json::object& summary = **built;
      const std::string path(as_string(summary.if_contains("jsonlPath")).value_or(""));
      json::object merged;
      if (const json::value* existing = session_with_path(base, path)) merged = existing->get_object();
      const json::value* kept_prompt = merged.if_contains("firstPrompt");
      // Copied before the loop below overwrites the members of merged. Rebuilt fields replace old
      // ones, fields known to the old entry alone stay, and an existing firstPrompt wins: old
      // {firstPrompt: "x", note: 1} with rebuilt {firstPrompt: "y"} keeps "x" and the note.
      std::optional<json::value> prompt = kept_prompt ? std::optional<json::value>(*kept_prompt) : std::nullopt;
      for (auto& field : summary) merged[field.key()] = std::move(field.value());
      if (prompt) merged["firstPrompt"] = std::move(*prompt);
      merged["costSnapshotVersion"] = 1;
      kept_paths.insert(path);
      rebuilt.push_back(std::move(merged));
    }
  }

  auto second_read = read_index_text(index_path);
  if (!second_read) return fail(second_read.error());
  // Scanning can take a while, so the file is compared again with the diagnosed digest before
  // anything is written. Empty text together with an empty digest also passes, which lets a repair
  // go on where the diagnosis gave no digest.
  if (core::sha256_hex(*second_read) != digest && !(second_read->empty() && digest.empty())) {
    return fail(msg::kIndexChangedOutside);
  }

  json::value backup_path = nullptr;
  // The backup is written before the index is touched and holds the text of the first read.
  // Without an index file there is nothing to save, and the result reports a null path.
  if (had_file) {
    const fs::path backup = store.trace_root / ("index-backup-" + std::to_string(core::now_unix_ms()) + ".json");
    if (auto written = core::write_file_guarded(backup, before); !written) return fail(written.error());
    backup_path = backup.string();
  }

  // Sessions that leave the index keep their usage in the totals, as a deletion does.
  json::array dropped;
  // Collected as copies, because the sessions array of base is replaced a few lines below. A
  // session without a path cannot match a rebuilt file and is dropped too.
  if (const json::value* sessions = member(base, "sessions"); sessions && sessions->is_array()) {
    for (const auto& session : sessions->get_array()) {
      if (!session.is_object()) continue;
      const auto path = as_string(member(session, "jsonlPath"));
      if (!path || !kept_paths.contains(std::string(*path))) dropped.push_back(session);
    }
  }
  const std::size_t recovered = rebuilt.size();
  json::object& next_object = base.get_object();
  next_object["version"] = 1;
  next_object["sessions"] = std::move(rebuilt);
  // summarize_usage works on the store's own index, so the rebuilt tree is put there for the loop.
  // Both exits swap it back: the store keeps its old index until the file is replaced, and base
  // receives the folded totals.
  std::swap(store.index.tree(), base);
  for (const auto& session : dropped) {
    if (auto folded = traces::summarize_usage(store, session); !folded) {
      std::swap(store.index.tree(), base);
      return fail(folded.error());
    }
  }
  std::swap(store.index.tree(), base);
  json::value next = std::move(base);

  if (!store.writer_lease) return fail(msg::kMissingRepairLease);
  if (auto verified = traces::verify_trace_writer_lease(*store.writer_lease); !verified) return fail(verified.error());
  auto last_read = read_index_text(index_path);
  if (!last_read) return fail(last_read.error());
  // The last comparison is with the full text of the first read, just before the replacement. That
  // same text is handed to the guarded replacement as the content it expects to find.
  if (*last_read != before) return fail(msg::kIndexChangedBeforeRepair);
  std::string bytes = core::write_json(next, core::JsonStyle::pretty);
  if (auto replaced = core::replace_file_guarded(index_path, before, bytes); !replaced) return fail(replaced.error());

  // From here the file is new, and everything derived from the old one has to follow: digest and
  // stamp describe the bytes just written, summary positions and the folder size are forgotten, an
  // earlier blocking error is cleared, listeners get the reset event, and the statistics are
  // rebuilt from the new index.
  store.index = std::move(next);
  store.index_digest = core::content_digest(bytes);
  store.index_stamp = traces::index_file_stamp(store.trace_root);
  store.index_dirty = false;
  traces::forget_summary_positions(store);
  store.folder_bytes.reset();
  store.blocking_error.reset();
  store.events.send(traces::kResetEvent);
  traces::rebuild_trace_statistics(store);

  json::object result = std::move(*diagnosis);
  result["applied"] = true;
  result["backupIndexPath"] = std::move(backup_path);
  result["recoveredSessions"] = recovered;
  return json::value(std::move(result));
}

OperationResult snapshot(core::Vorna& core, core::Subsystems& above) {
  return json::value(build_state_snapshot(core, above.snapshot_inputs()));
}


// Checks the whole request before any setting changes. Absent members are fine, but a present
// member of the wrong type is an error.
std::expected<void, std::string> check_policy(const json::value& request, const core::Settings& settings) {
  const json::value* usage_only = member(request, "usageOnly");
  const json::value* clear_details = member(request, "clearDetails");
  const json::value* limit = member(request, "limitGB");
  const json::value* clear_usage = member(request, "clearUsage");
  if ((usage_only && !usage_only->is_bool()) || (clear_details && !clear_details->is_bool())) {
    return std::unexpected(msg::kInvalidDetailOption);
  }
  if (limit) {
    const auto value = core::as_number(limit);
    if (!value || !std::isfinite(*value) || *value < 0) return std::unexpected(msg::kInvalidCapacity);
  }
  // The request's own choice counts before the saved one, so switching to usage only and clearing
  // details can come in one call.
  const bool usage_only_chosen = usage_only ? usage_only->get_bool() : core::trace_usage_only(settings);
  if (clear_details && clear_details->get_bool() && !usage_only_chosen) {
    return std::unexpected(msg::kChooseUsageOnlyFirst);
  }
  if (clear_usage && !clear_usage->is_bool()) return std::unexpected(msg::kInvalidUsageClearOption);
  // The limit was proved to be a number above, so reading it here cannot fail. clearUsage with
  // limitGB 0 passes; with limitGB 5, or with no limit, it is refused.
  if (clear_usage && clear_usage->get_bool() && !(limit && *core::as_number(limit) == 0)) {
    return std::unexpected(msg::kClearUsageOnlyAtZero);
  }
  return {};
}

// Expects a request that check_policy has accepted, since it reads the flags without testing their
// type again.
void apply_policy(const json::value& request, core::Settings& settings) {
  if (const json::value* usage_only = member(request, "usageOnly")) {
    // Choosing a detail mode while the limit is 0 brings back the remembered detail limit. This
    // comes before the limit below, so a limitGB in the same request has the final say.
    if (settings.trace_warning_gb == 0) settings.trace_warning_gb = core::trace_detail_limit_gb(settings);
    settings.kept["traceUsageOnly"] = usage_only->get_bool();
  }
  if (const auto limit = core::as_number(member(request, "limitGB"))) {
    // Zero does not overwrite the remembered limit. With limitGB 5 both values become 5; with
    // limitGB 0 the kept one is written from trace_detail_limit_gb and the active one becomes 0.
    // The comparison on the next line also turns a negative zero, which passes the check for
    // values below 0, into plain 0.
    settings.kept["traceDetailLimitGB"] = *limit > 0 ? *limit : core::trace_detail_limit_gb(settings);
    settings.trace_warning_gb = *limit == 0 ? 0.0 : *limit;
  }
  if (const json::value* cleanup = member(request, "autoCleanup"); cleanup && cleanup->is_bool()) {
    settings.trace_auto_cleanup = cleanup->get_bool();
  }
}

// Zeroes the usage figures of every session and stamps the time of the reset, while the sessions
// themselves stay listed. The caller holds the store's mutex; the lease is a local and lasts until
// the index has been persisted.
std::expected<void, std::string> reset_usage(traces::TraceStore& store) {
  auto lease = traces::TemporaryLease::take(store);
  if (!lease) return std::unexpected(lease.error());
  if (auto verified = traces::verify_trace_writer_lease(*store.writer_lease); !verified) return verified;
  if (auto unchanged = traces::check_trace_index_unchanged(store); !unchanged) return unchanged;
  if (!store.index.is_object()) store.index = traces::new_trace_index();
  json::object& index = store.index.get_object();
  index.erase("usageOnly");
  index["usageResetAt"] = core::now_unix_ms();
  if (json::value* sessions = index.if_contains("sessions"); sessions && sessions->is_array()) {
    for (auto& session : sessions->get_array()) {
      if (!session.is_object()) continue;
      json::object& summary = session.get_object();
      summary["nativeUsage"] = json::array{};
      summary["usageByModel"] = json::object{};
      summary["dailyUsage"] = json::object{};
      summary["totalTokens"] = 0;
    }
  }
  // The overlay goes along with the figures in the index, so that no usage from before the reset
  // is left beside the zeroed sessions.
  store.usage_overlay.clear();
  return traces::persist_trace_index(store);
}

std::expected<void, std::string> clear_details(traces::TraceStore& store) {
  auto lease = traces::TemporaryLease::take(store);
  if (!lease) return std::unexpected(lease.error());
  if (auto verified = traces::verify_trace_writer_lease(*store.writer_lease); !verified) return verified;
  if (auto unchanged = traces::check_trace_index_unchanged(store); !unchanged) return unchanged;
  return traces::clear_trace_details(store);
}

// Saves the settings first and then brings the open store into line. An error from the clearing
// steps therefore does not mean that the policy was rejected: the new settings are already on
// disk.
OperationResult set_trace_storage_policy(core::Vorna& core, core::Subsystems& above, const json::value& request) {
  if (auto checked = check_policy(request, core.settings); !checked) return fail(checked.error());
  const core::Settings before = core.settings;
  apply_policy(request, core.settings);
  if (auto saved = core::save_settings(core); !saved) {
    core.settings = before;
    return fail(saved.error());
  }
  bool busy = false;
  if (const core::RunningGateway* running = core.running_gateway.get()) {
    // Requests in progress and tools still awaited both count as busy. This blocks the clearing of
    // details further down, not the policy change itself.
    busy = running->active_requests() > 0 || running->waiting_tools() > 0;
  }
  if (auto store = store_of(above)) {
    std::scoped_lock lock(store->mutex);
    store->usage_only_mode = core::trace_usage_only(core.settings);
    store->detail_limit_bytes = traces::detail_limit_from_gib(core.settings.trace_warning_gb);
    // Retention runs when the request touched the limit or automatic cleanup, and after both
    // values have reached the store. A request with usageOnly alone does not start it.
    if (member(request, "limitGB") || member(request, "autoCleanup")) {
      store->auto_cleanup = core.settings.trace_auto_cleanup;
      traces::apply_trace_retention(*store);
    }
    // The settings stay saved; while tracing, the page also shows the failure as the store's.
    auto failed = [&store](std::string text) {
      if (store->gateway_running) store->blocking_error = text;
      return fail(std::move(text));
    };
    if (core::is_true(member(request, "clearDetails"))) {
      if (busy) return fail(msg::kDetailsKeptWhileBusy);
      if (auto cleared = clear_details(*store); !cleared) return failed(cleared.error());
    }
    if (core::is_true(member(request, "clearUsage"))) {
      if (auto reset = reset_usage(*store); !reset) return failed(reset.error());
    }
  }
  return snapshot(core, above);
}


// A static inside a function, created at first use and shared by the setter for tests and the
// folder update. It is empty unless a test sets it.
std::function<void()>& directory_check_hook() {
  static std::function<void()> hook;
  return hook;
}

// The folders of one call, created top down; removed again, deepest first, unless kept.
class CreatedFolders {
 public:
  CreatedFolders() = default;
  CreatedFolders(const CreatedFolders&) = delete;
  CreatedFolders& operator=(const CreatedFolders&) = delete;
  ~CreatedFolders() {
    // Reverse order, because a folder must be empty before it can be removed: with /a present,
    // /a/b/c was recorded as /a/b then /a/b/c, and c goes first. fs::remove does not descend, so a
    // folder that holds anything else stays, and the error code is ignored.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      std::error_code ec;
      // A store opened in a folder of this call left its index and lease files there.
      if (*it == store_folder_) {
        for (const char* name : {traces::kIndexFileName, traces::kLeaseRecordName, traces::kNativeLockName}) {
          fs::remove(*it / name, ec);
        }
      }
      fs::remove(*it, ec);
    }
  }
  void keep() { created_.clear(); }
  // Marks the folder a new trace store opens in; that store is released before this
  // object goes, so that the files it made there go with the folder.
  void store_opened_in(const fs::path& folder) { store_folder_ = folder; }

  std::expected<void, std::string> create(const core::Vorna& core, const fs::path& folder) {
    fs::path partial;
    for (const auto& part : folder) {
      partial /= part;
      std::error_code ec;
      // symlink_status does not follow links, so a link to a directory is not skipped here but
      // goes through validation like a missing part.
      if (fs::is_directory(fs::symlink_status(partial, ec))) continue;
      auto checked = validate_config_directory(core.data_root, core.isolated, partial.string(), "");
      if (!checked) return std::unexpected(checked.error());
      // create_directory returns false without an error if the directory has appeared meanwhile.
      // It is then accepted but not recorded, so the destructor leaves a folder that this call did
      // not make.
      if (fs::create_directory(partial, ec)) {
        created_.push_back(partial);
      } else if (ec || !fs::is_directory(fs::symlink_status(partial, ec))) {
        return std::unexpected(msg::kFolderNotDirectory);
      }
    }
    // Checked on the finished path, when all its parts exist, to refuse a folder that is reached
    // through a link.
    auto canonical = core::is_canonical_path(folder);
    if (!canonical) return std::unexpected(canonical.error());
    if (!*canonical) return std::unexpected(msg::kFolderThroughLink);
    return {};
  }

 private:
  std::vector<fs::path> created_;
  fs::path store_folder_;
};

std::expected<fs::path, std::string> directory_argument(const core::Vorna& core, std::string_view key,
                                                        const json::value& given, std::string_view default_name) {
  if (!given.is_string()) return std::unexpected(msg::kInvalidDirectory);
  std::string text(given.get_string());
  // Blank text for the Claude folder means its usual place, so that place is filled in before
  // validation.
  if (key == "claudeConfigDir" && platform::trim_space(text).empty()) {
    text = core::claude_config_dir(core.data_root, core.isolated, "").string();
  }
  auto folder = validate_config_directory(core.data_root, core.isolated, text, default_name);
  if (!folder) return std::unexpected(folder.error());
  if (key == "claudeConfigDir" && !core.isolated) {
    // Outside isolated mode a nonblank CLAUDE_CONFIG_DIR has to name the same folder. With the
    // variable at /x/y, choosing /x/z is refused with a message that shows /x/y, while /x/./y is
    // equal once normalised.
    const char* variable = std::getenv("CLAUDE_CONFIG_DIR");
    if (variable != nullptr && !platform::trim_space(variable).empty()) {
      auto normalized = core::normalize_absolute_path(variable);
      if (!normalized) return std::unexpected(msg::kClaudeVariableNotAbsolute);
      if (*normalized != folder->lexically_normal()) {
        return std::unexpected(std::string(msg::kClaudeVariableWins) + normalized->string() + msg::kClaudeVariableWinsEnd);
      }
    }
  }
  return folder;
}

// Works like a transaction around settings.json: validate every folder, create what is missing,
// open the new store, then replace the file. Memory changes only after the replacement, and each
// return before it lets the local objects undo the created folders.
OperationResult update_trace_directories(core::Vorna& core, core::Subsystems& above, const json::value& request) {
  if (core.settings_load_error) return fail(*core.settings_load_error);
  std::string baseline;
  {
    std::scoped_lock lock(core.settings_baseline_mutex);
    baseline = core.settings_baseline.value_or("");
  }
  const fs::path settings_file = core.data_root / "settings.json";
  auto on_disk = core::read_regular_file(settings_file, core::kGuardedTargetCap);
  if (!on_disk) return fail(on_disk.error());
  // A missing file and a missing baseline both read as empty text and so agree, which lets the
  // first settings file be written here.
  if (on_disk->value_or("") != baseline) return fail(msg::kSettingsChangedBeforeFolders);

  struct Key {
    std::string_view name;
    std::string_view default_name;
    std::optional<fs::path> folder;
  };
  Key keys[] = {{"traceRoot", "traces", {}}, {"logRoot", "logs", {}}, {"claudeConfigDir", "claude", {}}};
  bool any = false;
  for (auto& key : keys) {
    const json::value* given = member(request, key.name);
    if (given == nullptr) continue;
    any = true;
    auto folder = directory_argument(core, key.name, *given, key.default_name);
    if (!folder) return fail(folder.error());
    key.folder = std::move(*folder);
  }
  if (!any) return fail(msg::kNoFolderToChange);
  // A folder counts as changed only if it differs from the one in use, so sending the present path
  // again is allowed while the gateway runs. A new log folder alone does not need the gateway
  // stopped either.
  const bool trace_changes = keys[0].folder && *keys[0].folder != core::traces_dir(core);
  const bool claude_changes = keys[2].folder && *keys[2].folder != core::claude_home(core);
  if ((trace_changes || claude_changes) && core::gateway_running(core)) return fail(msg::kStopTracingForFolders);
  if (claude_changes) {
    // The mere presence of this file, whatever it contains, means that the Claude folder cannot
    // move yet.
    auto ledger = core::read_regular_file(core.data_root / "claude-direct.json", core::kGuardedTargetCap);
    if (!ledger) return fail(ledger.error());
    if (ledger->has_value()) return fail(msg::kRestoreClaudeFirst);
  }

  CreatedFolders created;
  for (const auto& key : keys) {
    if (!key.folder) continue;
    if (auto made = created.create(core, *key.folder); !made) return fail(made.error());
  }
  // Declared after the folders, so that a store opened here is released before they go.
  traces::TraceStoreHandle opened;
  if (trace_changes) {
    created.store_opened_in(*keys[0].folder);
    auto store = apply_directory_settings(core, store_of(above), *keys[0].folder);
    if (!store) return fail(store.error());
    opened = std::move(*store);
  }
  // Placed between preparing the folders and the second look at the settings file, so that a test
  // can change things in exactly that gap.
  if (const auto& hook = directory_check_hook()) hook();
  // The new settings are built on a copy. Rendering, reading or replacing can still fail, and
  // core.settings must then be untouched.
  core::Settings next = core.settings;
  if (keys[0].folder) next.trace_root = keys[0].folder->string();
  if (keys[1].folder) next.log_root = keys[1].folder->string();
  if (keys[2].folder) next.claude_config_dir = keys[2].folder->string();
  auto document = core::render_settings_document(next);
  if (!document) return fail(document.error());
  auto again = core::read_regular_file(settings_file, core::kGuardedTargetCap);
  if (!again) return fail(again.error());
  if (again->value_or("") != baseline) return fail(msg::kSettingsChangedDuringFolders);
  if (auto replaced = core::replace_file_guarded(settings_file, baseline, *document); !replaced) {
    return fail(replaced.error());
  }
  // Must follow the successful replacement: from now on the settings refer to these folders, and
  // the destructor may no longer remove them.
  created.keep();
  core.settings = std::move(next);
  {
    std::scoped_lock lock(core.settings_baseline_mutex);
    core.settings_baseline = std::move(*document);
  }
  // Set only if the trace folder changed. The dashboard is released before the store is exchanged,
  // so that it is not left serving the old one.
  if (opened) {
    traces::release_trace_dashboard(core);
    if (auto* access = dynamic_cast<TraceStoreAccess*>(&above)) access->replace_trace_store(std::move(opened));
  }
  return snapshot(core, above);
}

constexpr double kDashboardWidth = 1280;
constexpr double kDashboardHeight = 820;
constexpr double kDashboardMinWidth = 900;
constexpr double kDashboardMinHeight = 600;

// Any theme name other than "night" and "day" follows the system.
WindowTheme window_theme(std::string_view theme) {
  if (theme == "night") return WindowTheme::dark;
  if (theme == "day") return WindowTheme::light;
  return WindowTheme::system;
}

}  // namespace

WebviewWindowSpec dashboard_window_spec(std::string url, std::string_view theme,
                                        const std::optional<MonitorArea>& monitor) {
  WebviewWindowSpec spec;
  spec.label = std::string(kDashboardWindowLabel);
  spec.url = std::move(url);
  spec.title = "Qel Vask Trace";
  spec.theme = window_theme(theme);
  spec.width = kDashboardWidth;
  spec.height = kDashboardHeight;
  // Monitor sizes are divided by the scale factor, so a factor of 0 or less is left out and the
  // full size stays. A monitor of 1920 by 1080 at 0,0 with scale 1.5 measures 1280 by 720; the
  // window gets 1232 by 648 and is centred at 24,36.
  if (monitor && monitor->scale_factor > 0) {
    const double scale = monitor->scale_factor;
    const double width = monitor->width / scale;
    const double height = monitor->height / scale;
    spec.width = std::clamp(width - 48, 1.0, kDashboardWidth);
    spec.height = std::clamp(height - 72, 1.0, kDashboardHeight);
    spec.position = std::pair{monitor->x / scale + (width - spec.width) / 2, monitor->y / scale + (height - spec.height) / 2};
  }
  // The minimum may not exceed the actual size. On a monitor 800 wide at scale 1 the window is 752
  // wide, and so is its minimum, instead of 900.
  spec.min_width = std::min(kDashboardMinWidth, spec.width);
  spec.min_height = std::min(kDashboardMinHeight, spec.height);
  return spec;
}

namespace {

// The core lock is held only for the dashboard's address; windows are touched without it.
net::Awaitable<OperationResult> open_dashboard(OwnCall& call) {
  if (call.shell == nullptr) co_return fail(std::string(msg::kNeedsDesktopWindow) + std::string(call.name));
  std::string theme;
  bool isolated = false;
  std::expected<std::string, std::string> address;
  {
    core::CoreLock::Hold hold = co_await call.core->lock();
    core::Vorna& state = call.core->state_while_held(hold);
    theme = state.settings.theme;
    isolated = state.isolated;
    // The address is worked out on a blocking thread while the core lock stays held. The lambda
    // may capture by reference, because this frame waits for it to finish.
    address = co_await net::await_blocking<std::expected<std::string, std::string>>(
        [&] { return call.above.dashboard_url(state); });
  }
  if (!address) co_return fail(address.error());
  Shell& shell = *call.shell;
  // An open dashboard is brought forward as it is; the address matters only for a new window,
  // which is why it is parsed after this branch.
  if (shell.window_exists(kDashboardWindowLabel)) {
    if (auto shown = shell.show_window(kDashboardWindowLabel); !shown) co_return fail(shown.error());
    co_return json::value(nullptr);
  }
  if (boost::urls::parse_absolute_uri(*address).has_error()) co_return fail(std::string(msg::kDashboardAddressInvalid) + *address);
  std::optional<MonitorArea> monitor;
  // Without the main window's monitor the window takes its full size, centred.
  if (auto found = shell.current_monitor(kMainWindowLabel)) monitor = *found;
  WebviewWindowSpec spec = dashboard_window_spec(std::move(*address), theme, monitor);
  if (isolated) {
    auto folder = shell.isolated_webview_dir(kViewerWebviewName);
    if (!folder) co_return fail(folder.error());
    spec.data_directory = std::move(*folder);
  }
  if (auto created = shell.create_webview_window(spec); !created) co_return fail(created.error());
  co_return json::value(nullptr);
}

}  // namespace

void set_directory_check_hook_for_test(std::function<void()> hook) { directory_check_hook() = std::move(hook); }

// The caller must hold the store's mutex and must have made sure that the gateway is stopped; the
// arm below does both. The lease taken here spans the whole repair.
OperationResult apply_trace_index_repair(traces::TraceStore& store, const json::value& confirmed_sha256) {
  auto lease = traces::TemporaryLease::take(store);
  if (!lease) return fail(lease.error());
  return repair_locked(store, confirmed_sha256);
}

std::expected<void, std::string> clear_trace_history(traces::TraceStore& store) {
  auto lease = traces::TemporaryLease::take(store);
  if (!lease) return std::unexpected(lease.error());
  if (auto verified = traces::verify_trace_writer_lease(*store.writer_lease); !verified) return verified;
  if (auto unchanged = traces::check_trace_index_unchanged(store); !unchanged) return unchanged;
  // The ids are copied first, since deleting sessions changes the very array that is being read.
  // If a deletion fails the loop stops there, and the sessions deleted before it are not restored.
  std::vector<std::string> ids;
  if (const json::value* sessions = member(store.index.tree(), "sessions"); sessions && sessions->is_array()) {
    for (const auto& session : sessions->get_array()) {
      if (auto id = as_string(member(session, "id"))) ids.emplace_back(*id);
    }
  }
  for (const auto& id : ids) {
    if (auto deleted = traces::delete_trace_sessions(store, id, false); !deleted) {
      return std::unexpected(deleted.error());
    }
  }
  if (store.index.is_object()) store.index.get_object().erase("usageOnly");
  return traces::persist_trace_index(store);
}

void add_trace_store_arms(Registries& registries) {
  registries.window.add_arm("openDashboard", open_dashboard);
  auto& arms = registries.core;
  arms.add_arm("inspectTraceIndexRepair", blocking_arm([](CoreCall& call) -> OperationResult {
                 auto store = store_of(call.above);
                 if (!store) return fail(msg::kNoTraceStore);
                 std::scoped_lock lock(store->mutex);
                 auto diagnosis = traces::diagnose_trace_index(store->trace_root);
                 if (!diagnosis) return fail(diagnosis.error());
                 return json::value(std::move(*diagnosis));
               }));
  arms.add_arm("applyTraceIndexRepair", blocking_arm([](CoreCall& call) -> OperationResult {
                 if (core::gateway_running(call.core)) return fail(msg::kRepairWhileTracing);
                 auto store = store_of(call.above);
                 if (!store) return fail(msg::kNoTraceStore);
                 std::scoped_lock lock(store->mutex);
                 return apply_trace_index_repair(*store, call.first);
               }));
  arms.add_arm("setTraceStoragePolicy", blocking_arm([](CoreCall& call) {
                 return set_trace_storage_policy(call.core, call.above, call.first);
               }));
  arms.add_arm("updateTraceDirectories", blocking_arm([](CoreCall& call) {
                 return update_trace_directories(call.core, call.above, call.first);
               }));
  arms.add_arm("clearHistory", blocking_arm([](CoreCall& call) -> OperationResult {
                 if (core::gateway_running(call.core)) return fail(msg::kClearWhileTracing);
                 auto store = store_of(call.above);
                 if (!store) return fail(msg::kNoTraceStore);
                 {
                   // The inner block ends the store's lock before the snapshot is built, the same
                   // order as in set_trace_storage_policy.
                   std::scoped_lock lock(store->mutex);
                   if (auto cleared = clear_trace_history(*store); !cleared) return fail(cleared.error());
                 }
                 return snapshot(call.core, call.above);
               }));
}

}  // namespace qv::operations
