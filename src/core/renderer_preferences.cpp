/*
 * Carries interface preferences from an earlier local-storage database into the current page.
 * migrate_renderer_preferences answers from the kept backup if there is one; otherwise it runs a
 * worker process, checks the JSON line that it prints and, if a store was read, keeps that line as
 * the backup. Both sources pass validate_renderer_preference_backup with the caller's key list.
 * renderer_preferences_payload then turns the record into a script that fills the page's local
 * storage and sets a marker key, so that a finished carry-over does not run again.
 */
#include "core/renderer_preferences.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/legacy_preferences_worker.hpp"
#include "core/start_up_messages.hpp"
#include "core/vorna.hpp"
#include "platform/child_process.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace qv::core {
namespace json = boost::json;

namespace {

using Fail = std::unexpected<std::string>;

// Limits the backup file and the worker's output alike, so an answer that was accepted is never
// too large to be read back on a later start.
constexpr std::uint64_t kMaxBackup = 262144;
constexpr std::string_view kHistoryPrefix = "qel.missingHistoryProviders.";
constexpr std::string_view kMarkerKey = "qelvask.rendererMigration.v1";
constexpr std::array<std::string_view, 4> kFixedKeys = {"mje-wnnz.theme", "mje-wnnz.language", "mje-wnnz.sidebar",
                                                        "mje-wnnz.onboardingSeen"};
constexpr std::array<std::string_view, 3> kSettingsAreas = {"application", "trace", "models"};

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool requested(const std::vector<std::string>& keys, std::string_view key) {
  return std::ranges::find(keys, key) != keys.end();
}

std::expected<json::object, std::string> read_backup(const fs::path& path, const std::vector<std::string>& keys) {
  auto info = platform::entry_info(path);
  if (!info) return Fail(msg::kPreferenceBackupUncheckable);
  if (info->kind != platform::EntryKind::regular || info->size > kMaxBackup) {
    return Fail(msg::kPreferenceBackupKindInvalid);
  }
  auto bytes = platform::read_regular(path, kMaxBackup);
  if (!bytes || !*bytes) {
    // The file can change after entry_info looked at it, so the read can still fail over kind or
    // size. Only an operating-system error, or a successful call without content, is reported as
    // unreadable.
    if (!bytes && bytes.error().kind != platform::ReadError::Kind::os) return Fail(msg::kPreferenceBackupKindInvalid);
    return Fail(msg::kPreferenceBackupUnreadable);
  }
  auto parsed = parse_json(**bytes);
  if (!parsed) return Fail(msg::kPreferenceBackupDamaged);
  // Tested ahead of the full validation, so a backup without a "values" object is reported as
  // invalid and not as a wrong version.
  if (!parsed->is_object() || !parsed->as_object().contains("values") || !parsed->at("values").is_object()) {
    return Fail(msg::kPreferenceBackupInvalid);
  }
  auto record = validate_renderer_preference_backup(*parsed, keys);
  if (!record) return Fail(record.error());
  return record;
}

// The worker's whole output, collected until it closes its end or the time is up.
struct WorkerRun {
  std::string output;
  int exit_code = 0;
};

// One deadline covers reading the output and waiting for the exit. A nonzero exit code is still
// returned as a result here; migrate_renderer_preferences judges it.
std::expected<WorkerRun, std::string> run_worker(const fs::path& folder, const std::vector<std::string>& keys,
                                                 const RendererWorkerLaunch& launch) {
  json::array list;
  for (const std::string& key : keys) list.emplace_back(key);
  const std::string encoded = encode_base64(write_json(list));
  if (encoded.empty() && !keys.empty()) return Fail(msg::kPreferenceMigrationUnprepared);
  // An empty launch path stands for the running program itself, started again in its worker mode.
  fs::path executable = launch.executable;
  if (executable.empty()) {
    auto own = platform::current_executable();
    if (!own) return Fail(msg::kPreferenceWorkerNotStarted);
    executable = *own;
  }
  platform::ChildSpec spec;
  spec.argv = {executable.string(), "--legacy-renderer-worker", folder.string(), "--renderer-keys", encoded};
  spec.output = platform::ChildStream::pipe;
  auto child = platform::Child::spawn(spec);
  if (!child) return Fail(msg::kPreferenceWorkerNotStarted);

  const auto deadline = std::chrono::steady_clock::now() + launch.limit;
  // Cut down to whole milliseconds and never negative, so less than 1 ms left already counts as
  // time up.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  WorkerRun run;
  while (true) {
    if (left().count() == 0) {
      child->terminate();
      return Fail(msg::kPreferenceWorkerTimeout);
    }
    // Asks for up to one byte beyond the limit, so an oversized answer stops at 262145 bytes and
    // is known by its size instead of being cut to an acceptable length. The request never reaches
    // zero, because the loop ends at that size.
    auto chunk = platform::read_pipe(child->output().get(), kMaxBackup + 1 - run.output.size(), left());
    if (!chunk) return Fail(msg::kPreferenceWorkerReadFailed);
    if (!*chunk) continue;  // nothing yet; the deadline decides
    // An empty chunk means that the worker closed its end, unlike the missing chunk above.
    if ((*chunk)->empty()) break;
    run.output += **chunk;
    if (run.output.size() > kMaxBackup) break;
  }
  // A closed pipe does not prove that the process has ended, so its exit gets whatever remains of
  // the same deadline.
  auto code = child->wait_for(left());
  if (!code) {
    child->terminate();
    return Fail(msg::kPreferenceWorkerTimeout);
  }
  run.exit_code = *code;
  return run;
}

// A temporary of ours left by an earlier start that stopped between the create
// and the link would make every later exclusive create fail; only a regular file
// this user owns is removed, never a link or anything another user put there.
void remove_own_leftover(const fs::path& temp) {
  auto info = platform::entry_info(temp);
  if (info && info->kind == platform::EntryKind::regular && info->owner_uid == platform::current_uid()) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
}

// The bytes are written and synced under a temporary name and only then linked to the final one,
// so a stop halfway leaves no partial backup for the next start to read.
std::expected<void, std::string> keep_backup(const fs::path& data_root, std::string_view bytes) {
  const fs::path temp = data_root / std::string(kRendererBackupTempName);
  const fs::path backup = data_root / std::string(kRendererBackupName);
  remove_own_leftover(temp);
  auto created = platform::create_exclusive(temp, 0600);
  if (!created) return Fail(msg::kPreferenceBackupNotCreated);
  // Taken from the descriptor, not the path, so that the later removals hit only the file created
  // here and not another one put under its name.
  auto identity = platform::identity_of(created->get());
  if (!platform::write_all(created->get(), bytes) || !platform::sync_fd(created->get())) {
    if (identity) platform::remove_if_same_file(temp, *identity);
    return Fail(msg::kPreferenceBackupWriteFailed);
  }
  auto linked = platform::link_no_replace(temp, backup);
  // Without an identity the temporary cannot be told from someone else's file, so it is left there
  // and reported, whatever became of the link.
  if (!identity) return Fail(msg::kPreferenceTempNotRemoved);
  if (!linked) {
    platform::remove_if_same_file(temp, *identity);
    return Fail(msg::kPreferenceBackupChanged);
  }
  if (!platform::remove_same_file(temp, *identity)) return Fail(msg::kPreferenceTempNotRemoved);
  return {};
}

}  // namespace

// Gives eight keys: the four fixed ones, one for each settings area, such as
// mje-wnnz:settings:trace:expanded:v1, and the history prefix followed by this core's
// configuration path. Another path therefore means another history key.
std::vector<std::string> renderer_preference_keys(const Vorna& core) {
  std::vector<std::string> keys(kFixedKeys.begin(), kFixedKeys.end());
  for (std::string_view area : kSettingsAreas) keys.push_back("mje-wnnz:settings:" + std::string(area) + ":expanded:v1");
  keys.push_back(std::string(kHistoryPrefix) + codex_config_path(core).string());
  return keys;
}

std::expected<json::object, std::string> validate_renderer_preference_backup(const json::value& record,
                                                                             const std::vector<std::string>& keys) {
  const json::object* object = record.if_object();
  const json::value* version = object != nullptr ? object->if_contains("version") : nullptr;
  const json::value* status = object != nullptr ? object->if_contains("status") : nullptr;
  // A Boost.JSON number can hold 1 as a signed or an unsigned integer, and both are accepted; a 1
  // held as a double is refused.
  const bool version_one = version != nullptr && ((version->is_int64() && version->get_int64() == 1) ||
                                                  (version->is_uint64() && version->get_uint64() == 1));
  if (!version_one || status == nullptr || !status->is_string() ||
      (status->get_string() != "read" && status->get_string() != "absent")) {
    return Fail(msg::kPreferenceBackupVersion);
  }
  // Only a record that was read has a source to name, so "absent" passes without a digest.
  if (status->get_string() == "read") {
    const json::value* source = object->if_contains("sourceSha256");
    if (source == nullptr || !source->is_string() || !is_hex_digest(source->get_string())) {
      return Fail(msg::kPreferenceBackupNoSource);
    }
  }
  const json::value* values = object->if_contains("values");
  if (values == nullptr || !values->is_object()) return Fail(msg::kPreferenceBackupInvalid);
  for (const auto& entry : values->get_object()) {
    // One entry that was not requested, is not a permitted key or has an unacceptable value
    // rejects the whole record; an empty "values" object passes.
    if (!requested(keys, entry.key()) || !is_renderer_preference_key(entry.key()) || !entry.value().is_string() ||
        !is_valid_renderer_preference(entry.key(), entry.value().get_string())) {
      return Fail(msg::kPreferenceBackupBadValue);
    }
  }
  return *object;
}

std::expected<json::object, std::string> migrate_renderer_preferences(const fs::path& data_root,
                                                                      const std::vector<std::string>& keys,
                                                                      const RendererWorkerLaunch& launch) {
  const fs::path backup = data_root / std::string(kRendererBackupName);
  if (auto checked = check_preference_dir(backup); !checked) return Fail(checked.error());
  auto present = platform::entry_info(backup);
  if (!present) return Fail(msg::kPreferenceBackupUncheckable);
  // Whatever stands at the backup's path settles the outcome: it is returned or its error is, and
  // the worker is not started.
  if (present->kind != platform::EntryKind::absent) {
    auto record = read_backup(backup, keys);
    if (!record) return Fail(record.error());
    return record;
  }

  const fs::path folder = data_root / "Local Storage" / "leveldb";
  auto run = run_worker(folder, keys, launch);
  if (!run) return Fail(run.error());
  // Comes before parsing, since output above the limit was cut off by run_worker and is not a
  // complete answer.
  if (run->exit_code != 0 || run->output.size() > kMaxBackup) return Fail(msg::kPreferenceWorkerFailed);
  std::string_view line = run->output;
  if (line.ends_with('\n')) line.remove_suffix(1);
  auto parsed = parse_json(line);
  if (!parsed) return Fail(msg::kPreferenceWorkerAnswerInvalid);
  auto record = validate_renderer_preference_backup(*parsed, keys);
  if (!record) return Fail(record.error());
  // An absent store leaves no backup, so the next start looks again. What is kept is the worker's
  // output byte for byte, after the same validation that a later start will apply.
  if (record->at("status") == "read") {
    if (auto kept = keep_backup(data_root, run->output); !kept) return Fail(kept.error());
  }
  return record;
}

// Carries no values and a status that leaves the seal off, so the script built from it changes
// nothing in the page and a later start can still carry the preferences over.
json::object failed_renderer_preferences() {
  return json::object{{"version", 1}, {"status", "failed"}, {"values", json::object{}}};
}

std::string renderer_preferences_payload(const json::object& status, std::string_view page_protocol) {
  const json::value* values = status.if_contains("values");
  const json::value* state = status.if_contains("status");
  const json::object payload{{"values", values != nullptr && values->is_object() ? *values : json::object{}},
                             {"seal", state != nullptr && *state == "read"}};
  std::string scheme(page_protocol);
  // A page's location.protocol ends with a colon, so page_protocol has to include it for the
  // comparison below; the host name needs it gone, as "app:" becomes app.localhost.
  if (scheme.ends_with(':')) scheme.pop_back();
  // Windows' web view serves the custom scheme as http://<scheme>.localhost.
  const std::string http_host = scheme + ".localhost";
  // The script acts only in the top window, on the expected origin and on the start page. Keys
  // that already have a value keep it, so newer choices win over carried ones. The marker is
  // written last: if storing a value throws, the page stays unmarked and the next load tries the
  // remaining keys again.
  return "(function(){var p=" + write_script_json(payload) + ",m=" + write_script_json(json::string(kMarkerKey)) +
         ";try{if(window.top!==window.self)return;var l=window.location;if(l.protocol!==" +
         write_script_json(json::string(page_protocol)) + "&&!(l.protocol===\"http:\"&&l.hostname===" +
         write_script_json(json::string(http_host)) +
         "))return;var n=l.pathname;if(n!==\"\"&&n!==\"/\"&&n!==\"/index.html\")return;var s=window.localStorage;"
         "if(s.getItem(m)===\"done\")return;var v=p.values;for(var k in v){if(Object.prototype.hasOwnProperty.call(v,k)"
         "&&s.getItem(k)===null)s.setItem(k,v[k]);}if(p.seal)s.setItem(m,\"done\");}catch(e){}})();";
}

}  // namespace qv::core
