#include "gateway/continuation_store.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/guarded_batch.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "gateway/continuation_messages.hpp"
#include "net/blocking_pool.hpp"
#include "platform/text.hpp"
#include "protocol/input_items.hpp"
#include "protocol/local_checkpoint.hpp"
#include "traces/session_files.hpp"
#include "traces/trace_writer.hpp"

namespace qv::gateway {

namespace json = boost::json;

namespace {

std::mutex& continuation_lock() {
  static std::mutex lock;
  return lock;
}

bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}


fs::path continuations_root(const fs::path& data_folder) { return data_folder / kContinuationsFolder; }

fs::path record_path(const fs::path& folder, std::string_view response_id) {
  return folder / (core::sha256_hex(response_id) + ".json");
}

using SharedText = std::shared_ptr<const std::string>;

// A published file that is in memory until a synced write has put it on disk.
struct PendingFile {
  SharedText text;
  fs::path root;  // the store it belongs to, for the sweep after its write
  ContinuationLimits limits;
};

// Files of published turns that are in memory until their synced write has
// finished, by path. Guarded by continuation_lock. Never destroyed: a synced
// write on the blocking pool may still read it while the process exits.
std::map<fs::path, PendingFile>& pending_files() {
  static auto* files = new std::map<fs::path, PendingFile>;
  return *files;
}

// Synced writes run one at a time, so that a file is never overwritten by an
// older text than the one it already holds.
std::mutex& sync_lock() {
  static std::mutex lock;
  return lock;
}

// How many owners.json texts were published; guarded by continuation_lock. A read
// of one from disk outside the lock still holds when no publish came in between.
std::uint64_t owners_published = 0;

// Failures of files that a synced write wrote for another turn's sync, kept until
// that turn's own sync reports them. Guarded by sync_lock.
std::map<fs::path, std::string>& unreported_failures() {
  static auto* failures = new std::map<fs::path, std::string>;
  return *failures;
}

// Conversation folders this process has created or found, so that a publish does
// not ask the disk for its folder every turn. Only spares the check: the synced
// write makes a folder that went away meanwhile again.
struct KnownFolders {
  std::mutex lock;
  std::set<fs::path> folders;
};
KnownFolders& known_folders() {
  static auto* known = new KnownFolders;
  return *known;
}
constexpr std::size_t kKnownFoldersKept = 4096;

std::expected<void, std::string> ensure_folder(const fs::path& folder) {
  KnownFolders& known = known_folders();
  {
    std::lock_guard lock(known.lock);
    if (known.folders.contains(folder)) return {};
  }
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  std::lock_guard lock(known.lock);
  if (known.folders.size() >= kKnownFoldersKept) known.folders.clear();
  known.folders.insert(folder);
  return {};
}

void forget_folder(const fs::path& folder) {
  KnownFolders& known = known_folders();
  std::lock_guard lock(known.lock);
  known.folders.erase(folder);
}

// What a conversation's owners.json says of its model, as last read from disk or
// published here: a request learns its model from memory instead of waiting for
// the blocking pool on every turn. Publishes and sweeps in this process keep it
// right; a file changed by hand or by another process is read again once the
// facts are this old.
constexpr auto kOwnerFactsLifetime = std::chrono::seconds(1);
constexpr std::size_t kOwnerFactsKept = 4096;

struct OwnerFacts {
  bool uses_default = false;  // "usesDefaultModel" is true
  std::string client_model;   // "clientModel" as text; empty when absent
  std::chrono::steady_clock::time_point at;
};

struct OwnerFactsTable {
  std::mutex lock;  // taken alone, never while taking another
  std::unordered_map<std::string, OwnerFacts> facts;  // by owners.json path
};

OwnerFactsTable& owner_facts() {
  static auto* table = new OwnerFactsTable;
  return *table;
}

void remember_owner_facts(const fs::path& owners_path, bool uses_default, std::string client_model) {
  OwnerFactsTable& table = owner_facts();
  std::lock_guard lock(table.lock);
  if (table.facts.size() >= kOwnerFactsKept) table.facts.clear();
  table.facts.insert_or_assign(owners_path.string(),
                               OwnerFacts{uses_default, std::move(client_model), std::chrono::steady_clock::now()});
}

void forget_owner_facts(const fs::path& owners_path) {
  OwnerFactsTable& table = owner_facts();
  std::lock_guard lock(table.lock);
  table.facts.erase(owners_path.string());
}

std::string owner_model_of(bool uses_default, std::string_view client_model, const std::string& default_model,
                           std::string_view requested_model) {
  if (uses_default && client_model == requested_model) return default_model;
  return std::string(requested_model);
}

// Store lock held: the text of a published file still waiting for its write.
SharedText pending_text(const fs::path& path) {
  auto pending = pending_files().find(path);
  return pending == pending_files().end() ? SharedText() : pending->second.text;
}

// The owners.json each conversation's last publish here made, kept parsed beside
// its text. The file gains the items of every turn, and parsing it again for each
// next turn cost more than all else a publish does once a conversation was long.
// A kept object stands for the file only while the file, or its write still
// pending, is that very text: a file changed by hand, by a sweep or by another
// process is parsed as before. Guarded by continuation_lock.
struct KeptOwners {
  SharedText text;
  json::object owners;
};
struct KeptOwnersTable {
  using ByPath = std::unordered_map<std::string, KeptOwners>;
  ByPath by_path;
  std::size_t text_bytes = 0;

  void erase(ByPath::iterator kept) {
    text_bytes -= kept->second.text->size();
    by_path.erase(kept);
  }
};
constexpr std::size_t kKeptOwnersBytes = 4 * 1024 * 1024;

KeptOwnersTable& kept_owners() {
  static auto* table = new KeptOwnersTable;
  return *table;
}

// Store lock held: the kept object of `path` when `text` is the text it was
// written as, taken out (the caller publishes what it makes of it); nothing
// otherwise. Whatever was kept for the path is let go of either way.
std::optional<json::object> take_kept_owners(const fs::path& path, std::string_view text, const SharedText& shared) {
  KeptOwnersTable& table = kept_owners();
  auto kept = table.by_path.find(path.string());
  if (kept == table.by_path.end()) return std::nullopt;
  std::optional<json::object> taken;
  if (kept->second.text == shared || *kept->second.text == text) taken = std::move(kept->second.owners);
  table.erase(kept);
  return taken;
}

// Store lock held: the text the kept object of `path` was written as, if any.
SharedText kept_owners_text(const fs::path& path) {
  auto kept = kept_owners().by_path.find(path.string());
  return kept == kept_owners().by_path.end() ? SharedText() : kept->second.text;
}

// Store lock held: `owners` as just published, in `text`.
void keep_owners(const fs::path& path, SharedText text, json::object owners) {
  KeptOwnersTable& table = kept_owners();
  if (auto kept = table.by_path.find(path.string()); kept != table.by_path.end()) table.erase(kept);
  if (table.text_bytes + text->size() > kKeptOwnersBytes) {
    table.by_path.clear();
    table.text_bytes = 0;
  }
  if (text->size() > kKeptOwnersBytes) return;
  table.text_bytes += text->size();
  table.by_path.emplace(path.string(), KeptOwners{std::move(text), std::move(owners)});
}

std::expected<std::optional<json::value>, std::string> parse_continuation_text(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return std::unexpected(std::string(msg::kContinuationCorrupt));
  return std::optional<json::value>(std::move(*parsed));
}

// A store file on disk: nothing when absent, its JSON, or the reason it cannot be used.
std::expected<std::optional<json::value>, std::string> read_stored_json(const fs::path& path) {
  auto bytes = core::read_regular_file(path, core::kCap64MiB);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<json::value>();
  return parse_continuation_text(**bytes);
}

// A store file: nothing when absent, its JSON, or the reason it cannot be used.
// A published file that is still waiting for its write is read from memory. The
// store lock is held only to look there: a file that is not pending has been
// written, so the disk holds it.
std::expected<std::optional<json::value>, std::string> read_continuation_json(const fs::path& path) {
  SharedText pending;
  {
    std::lock_guard lock(continuation_lock());
    pending = pending_text(path);
  }
  if (pending) return parse_continuation_text(*pending);
  return read_stored_json(path);
}

bool is_instruction_item(const json::value& item) {
  std::string role = core::json_str(item, "role");
  return role == "system" || role == "developer";
}

bool is_compaction_type(const json::value& item) {
  std::string type = core::json_str(item, "type");
  return type == "compaction" || type == "compaction_summary";
}

bool is_foreign_compaction(const json::value& item) {
  return is_compaction_type(item) && !core::json_str(item, "encrypted_content").empty() && !is_local_checkpoint(item);
}


// Reasoning that says nothing once its encrypted part is gone.
bool is_empty_reasoning(const json::value& item) {
  return core::json_str(item, "type") == "reasoning" && !core::is_nonempty_array(core::member(item, "content")) &&
         !core::is_nonempty_array(core::member(item, "summary"));
}

JsonItems replace_instruction_items(const JsonItems& first, const JsonItems& second) {
  if (std::none_of(first.begin(), first.end(), is_instruction_item)) return second;
  JsonItems out;
  for (const auto& item : first)
    if (is_instruction_item(item)) out.push_back(item);
  for (const auto& item : second)
    if (!is_instruction_item(item)) out.push_back(item);
  return out;
}

std::expected<std::optional<JsonItems>, std::string> rebuild_items(const RestoreInput& input,
                                                                   std::string_view content_hash) {
  if (!input.rebuild_codex_context) return std::optional<JsonItems>();
  auto rebuilt = input.rebuild_codex_context(input.codex_home, input.scope, content_hash, true);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  if (!*rebuilt || !(*rebuilt)->items) return std::optional<JsonItems>();
  return std::optional<JsonItems>(std::move(*(*rebuilt)->items));
}

// The whole context a record stands for; a record that lost another service's
// compaction is completed from the Codex client's own history, or gives nothing.
std::expected<std::optional<JsonItems>, std::string> stored_record_context(const json::value& record,
                                                                           const RestoreInput& input) {
  JsonItems stored = input_items(core::member_or_null(record, "input"));
  const json::value* complete = core::member(record, "complete");
  if (!(complete && complete->is_bool() && !complete->as_bool())) return std::optional<JsonItems>(std::move(stored));
  const json::value& checkpoint = core::member_or_null(record, "checkpoint");
  std::string hash = core::json_str(checkpoint, "hash");
  auto at = core::as_unsigned(core::member(checkpoint, "at"));
  if (!is_hex64(hash) || !at || *at > stored.size()) return std::optional<JsonItems>();
  auto rebuilt = rebuild_items(input, hash);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  if (!*rebuilt) return std::optional<JsonItems>();
  JsonItems before(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(*at));
  JsonItems out = replace_instruction_items(before, **rebuilt);
  out.insert(out.end(), stored.begin() + static_cast<std::ptrdiff_t>(*at), stored.end());
  return std::optional<JsonItems>(std::move(out));
}

json::array to_array(const JsonItems& items) {
  json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item);
  return out;
}

// The same, the items moved over.
json::array to_array(JsonItems&& items) {
  json::array out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

// --- retention ---------------------------------------------------------------

struct Candidate {
  fs::path path;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  bool is_protected = false;
  bool removed = false;
};

std::string fs_error_text(const std::error_code& error) { return error.message(); }

// What the last sweep of a store left, so that a publish sweeps only when a limit
// may be crossed: listing every conversation's files on every turn cost more than
// the rest of the turn's bookkeeping. Counts only grow between sweeps (a file
// written again counts twice), so a limit is never missed, only checked early.
struct SweepState {
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  // The oldest file that the sweep may remove; none when there is none.
  std::optional<std::chrono::system_clock::time_point> oldest;
  // Per conversation folder, its oldest protected file: a new owners.json may
  // leave it unprotected.
  std::map<fs::path, std::chrono::system_clock::time_point> oldest_protected;
  std::chrono::steady_clock::time_point swept_at;
  std::uint64_t max_files = 0;
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_age_secs = 0;
};

// Guarded by sync_lock. Never destroyed, as pending_files.
std::map<fs::path, SweepState>& sweep_states() {
  static auto* states = new std::map<fs::path, SweepState>;
  return *states;
}

// Files written by another process, or by hand, are found at the latest this long after.
constexpr auto kFullSweepInterval = std::chrono::minutes(1);

std::expected<void, std::string> sweep_continuations(const fs::path& root, const ContinuationLimits& limits) {
  std::error_code error;
  std::vector<Candidate> candidates;
  std::vector<fs::path> folders;
  sweep_states().erase(root);
  fs::directory_iterator top(root, error);
  if (error) return std::unexpected(fs_error_text(error));
  for (; top != fs::directory_iterator(); top.increment(error)) {
    if (error) return std::unexpected(fs_error_text(error));
    fs::file_status status = top->symlink_status(error);
    if (error) return std::unexpected(fs_error_text(error));
    if (!fs::is_directory(status)) continue;
    const fs::path folder = top->path();
    folders.push_back(folder);

    std::vector<fs::path> protected_files;
    if (auto owners = read_continuation_json(folder / kOwnersFile); owners && *owners) {
      for (const char* key : {"latestResponse", "compactSource"}) {
        std::string stem = core::json_str(**owners, key);
        if (is_hex64(stem)) protected_files.push_back(folder / (stem + ".json"));
      }
    }

    fs::directory_iterator inner(folder, error);
    if (error) return std::unexpected(fs_error_text(error));
    for (; inner != fs::directory_iterator(); inner.increment(error)) {
      if (error) return std::unexpected(fs_error_text(error));
      fs::file_status entry_status = inner->symlink_status(error);
      if (error) return std::unexpected(fs_error_text(error));
      if (!fs::is_regular_file(entry_status)) continue;
      Candidate candidate;
      candidate.path = inner->path();
      candidate.size = inner->file_size(error);
      if (error) return std::unexpected(fs_error_text(error));
      auto written = inner->last_write_time(error);
      if (error) return std::unexpected(fs_error_text(error));
      candidate.modified =
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written));
      candidate.is_protected =
          std::find(protected_files.begin(), protected_files.end(), candidate.path) != protected_files.end();
      candidates.push_back(std::move(candidate));
    }
  }

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });
  std::uint64_t count = candidates.size();
  std::uint64_t total = 0;
  for (const auto& candidate : candidates) total += candidate.size;
  const auto now = std::chrono::system_clock::now();
  const auto max_age = std::chrono::seconds(limits.max_age_secs);
  for (auto& candidate : candidates) {
    if (candidate.is_protected) continue;
    auto age = now > candidate.modified ? now - candidate.modified : std::chrono::system_clock::duration::zero();
    if (count <= limits.max_files && total <= limits.max_total_bytes && age <= max_age) continue;
    fs::remove(candidate.path, error);
    if (candidate.path.filename() == kOwnersFile) forget_owner_facts(candidate.path);
    if (error) return std::unexpected(fs_error_text(error));
    candidate.removed = true;
    count -= 1;
    total -= std::min(total, candidate.size);
  }

  // A folder that holds nothing any more is taken away, so that conversations long
  // gone do not cost a listing on every sweep. A folder that gained an entry in
  // the meantime stays (remove only takes empty folders).
  for (const auto& folder : folders) {
    if (fs::is_empty(folder, error) && !error && fs::remove(folder, error)) forget_folder(folder);
    error.clear();
  }

  SweepState state;
  state.count = count;
  state.total = total;
  for (const auto& candidate : candidates) {
    if (candidate.removed) continue;
    if (candidate.is_protected) {
      auto [at, fresh] = state.oldest_protected.try_emplace(candidate.path.parent_path(), candidate.modified);
      if (!fresh) at->second = std::min(at->second, candidate.modified);
    } else if (!state.oldest || candidate.modified < *state.oldest) {
      state.oldest = candidate.modified;
    }
  }
  state.swept_at = std::chrono::steady_clock::now();
  state.max_files = limits.max_files;
  state.max_total_bytes = limits.max_total_bytes;
  state.max_age_secs = limits.max_age_secs;
  sweep_states().insert_or_assign(root, std::move(state));
  return {};
}

// Sync lock held: whether the files just written may have crossed a limit, by
// what the last sweep of the store left and what was written since.
bool sweep_due(const fs::path& root, const std::vector<std::pair<fs::path, std::uint64_t>>& written,
               const ContinuationLimits& limits) {
  auto found = sweep_states().find(root);
  if (found == sweep_states().end()) return true;
  SweepState& state = found->second;
  if (state.max_files != limits.max_files || state.max_total_bytes != limits.max_total_bytes ||
      state.max_age_secs != limits.max_age_secs ||
      std::chrono::steady_clock::now() - state.swept_at >= kFullSweepInterval) {
    return true;
  }
  const auto now = std::chrono::system_clock::now();
  const auto max_age = std::chrono::seconds(limits.max_age_secs);
  auto too_old = [&](std::chrono::system_clock::time_point modified) { return now > modified && now - modified > max_age; };
  for (const auto& [path, size] : written) {
    state.count += 1;
    state.total += size;
    if (path.filename() != kOwnersFile) continue;
    // The new owners may protect other files; those protected before may be old.
    if (auto old = state.oldest_protected.find(path.parent_path());
        old != state.oldest_protected.end() && too_old(old->second)) {
      return true;
    }
  }
  if (state.count > limits.max_files || state.total > limits.max_total_bytes) return true;
  return state.oldest && too_old(*state.oldest);
}

}  // namespace

// --- keys and items ----------------------------------------------------------

fs::path continuation_key(const fs::path& data_folder, const UpstreamConnection& connection, std::string_view scope) {
  std::string key = scope.empty() ? "unscoped:" + connection.id() : "session:" + std::string(scope);
  return continuations_root(data_folder) / core::sha256_hex(key).substr(0, 32);
}

std::string seal_owner(const UpstreamConnection& connection) {
  std::string credential = connection.account_id();
  if (credential.empty()) credential = connection.bearer_token();
  return core::sha256_hex(connection.id() + "\n" + connection.base_url() + "\n" + connection.text("adapter") + "\n" +
                          credential);
}

JsonItems input_items(const json::value& value) { return protocol::copy_input_items(value); }

bool is_local_checkpoint(const json::value& item) {
  return core::json_str(item, "encrypted_content").starts_with(protocol::kLocalCheckpointPrefix);
}

std::expected<std::optional<json::value>, std::string> expand_local_checkpoint(const json::value& item) {
  if (!is_local_checkpoint(item)) return std::optional<json::value>();
  auto message = protocol::local_checkpoint_message(core::json_str(item, "encrypted_content"));
  if (!message) return std::unexpected(std::string(msg::kLocalCheckpointCorrupt));
  return std::optional<json::value>(std::move(*message));
}

namespace {

std::expected<SanitizedItems, std::string> sanitize_items(JsonItems items) {
  SanitizedItems out;
  for (auto& item : items) {
    if (is_local_checkpoint(item)) {
      auto expanded = expand_local_checkpoint(item);
      if (!expanded) return std::unexpected(expanded.error());
      out.items.push_back(std::move(**expanded));
      continue;
    }
    if (is_foreign_compaction(item)) {
      out.complete = false;
      continue;
    }
    if (item.is_object()) item.as_object().erase("encrypted_content");
    if (is_empty_reasoning(item)) continue;
    out.items.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::expected<SanitizedItems, std::string> sanitize_replay_items(const json::value& value) {
  return sanitize_items(input_items(value));
}

std::expected<JsonItems, std::string> convert_foreign_history(JsonItems items) {
  JsonItems out;
  out.reserve(items.size());
  for (auto& item : items) {
    if (core::json_str(item, "type") != "reasoning") {
      out.push_back(std::move(item));
      continue;
    }
    if (!core::json_str(item, "encrypted_content").empty()) {
      item.as_object().erase("content");
      item.as_object().erase("internal_chat_message_metadata_passthrough");
      out.push_back(std::move(item));
      continue;
    }
    json::array parts;
    for (const char* key : {"summary", "content"}) {
      const json::value* list = core::member(item, key);
      if (!list || !list->is_array()) continue;
      for (const auto& element : list->as_array()) {
        const json::value* text = core::member(element, "text");
        if (!text || !text->is_string()) return std::unexpected(std::string(msg::kForeignReasoning));
        if (text->as_string().empty()) continue;
        parts.push_back(json::object{{"type", "output_text"}, {"text", *text}});
      }
    }
    if (parts.empty()) continue;
    out.push_back(json::object{{"type", "message"}, {"role", "assistant"}, {"content", std::move(parts)}});
  }
  return out;
}

namespace {

// What convert_foreign_history changes: a reasoning item without its encrypted
// content, or one carrying the texts that go with that content.
bool changes_as_foreign(const json::value& item) {
  if (core::json_str(item, "type") != "reasoning") return false;
  if (core::json_str(item, "encrypted_content").empty()) return true;
  const json::object& object = item.get_object();
  return object.contains("content") || object.contains("internal_chat_message_metadata_passthrough");
}

}  // namespace

bool foreign_input_changes(const json::value& body) {
  const json::object* object = body.if_object();
  const json::value* input = object ? object->if_contains("input") : nullptr;
  if (!input) return false;
  return input->is_array() ? std::ranges::any_of(input->get_array(), changes_as_foreign) : changes_as_foreign(*input);
}

std::expected<json::value, std::string> convert_foreign_input(json::value body) {
  // Most bodies have nothing to change, and are handed back as they came: the
  // history was copied twice and compared for every request, however long it was.
  if (!foreign_input_changes(body)) return body;
  json::value* input = body.get_object().if_contains("input");
  auto converted = convert_foreign_history(protocol::take_input_items(std::move(*input)));
  if (!converted) return std::unexpected(converted.error());
  *input = to_array(std::move(*converted));
  return body;
}

std::expected<std::string, std::string> continuation_owner_model(const fs::path& data_folder,
                                                                 const UpstreamConnection& connection,
                                                                 std::string_view scope,
                                                                 std::string_view requested_model) {
  std::string default_model = connection.text("codexModel");
  if (scope.empty() || default_model.empty()) return std::string(requested_model);
  const fs::path owners_path = continuation_key(data_folder, connection, scope) / kOwnersFile;
  auto owners = read_continuation_json(owners_path);
  if (!owners) {
    forget_owner_facts(owners_path);
    return std::unexpected(owners.error());
  }
  bool uses_default = false;
  std::string client_model;
  if (*owners) {
    const json::value* flag = core::member(**owners, "usesDefaultModel");
    uses_default = flag && flag->is_bool() && flag->as_bool();
    client_model = core::json_str(**owners, "clientModel");
  }
  std::string model = owner_model_of(uses_default, client_model, default_model, requested_model);
  remember_owner_facts(owners_path, uses_default, std::move(client_model));
  return model;
}

std::optional<std::string> known_continuation_owner_model(const fs::path& data_folder,
                                                          const UpstreamConnection& connection,
                                                          std::string_view scope, std::string_view requested_model) {
  std::string default_model = connection.text("codexModel");
  if (scope.empty() || default_model.empty()) return std::string(requested_model);
  const fs::path folder = continuation_key(data_folder, connection, scope);
  // Turns still being published change what owners.json says as their publish will:
  // taken first, so that a turn published meanwhile is found in the facts as well,
  // and a turn applied twice gives what it gave once.
  std::optional<std::vector<TurnOwnerModel>> pending = pending_turn_owner_models(folder);
  if (!pending) return std::nullopt;
  const std::string owners_path = (folder / kOwnersFile).string();
  OwnerFacts facts;
  {
    OwnerFactsTable& table = owner_facts();
    std::lock_guard lock(table.lock);
    auto found = table.facts.find(owners_path);
    if (found == table.facts.end() || std::chrono::steady_clock::now() - found->second.at > kOwnerFactsLifetime) {
      return std::nullopt;
    }
    facts = found->second;
  }
  for (const TurnOwnerModel& turn : *pending) {
    if (facts.client_model != turn.client_model) facts.uses_default = turn.client_model == turn.default_model;
    facts.client_model = turn.client_model;
  }
  return owner_model_of(facts.uses_default, facts.client_model, default_model, requested_model);
}

bool is_finished_answer(const json::value& answer) {
  return core::json_str(answer, "status") == "completed" || core::json_str(answer, "object") == "response.compaction";
}

// --- turns handed over ----------------------------------------------------------

namespace {

// Tickets are numbered across all folders, so that a read's horizon is one number.
// A ticket is posted to the pool while the lock that numbered it is held: tickets
// reach the pool's queue in their order, and a task that waits for a lower ticket
// of its folder waits for one the pool has already started.
struct TurnQueue {
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t issued = 0;                              // guarded by lock
  // guarded by lock; no empty maps. A turn's owner model when it said it.
  std::map<fs::path, std::map<std::uint64_t, std::optional<TurnOwnerModel>>> pending;
};

TurnQueue& turn_queue() {
  static auto* queue = new TurnQueue;
  return *queue;
}

// Lock held: whether `folder` has a pending ticket under `horizon`.
bool pending_below(const TurnQueue& queue, const fs::path& folder, std::uint64_t horizon) {
  auto found = queue.pending.find(folder);
  return found != queue.pending.end() && found->second.begin()->first < horizon;
}

}  // namespace

void hand_over_turn(const fs::path& folder, std::function<void()> publish,
                    std::optional<TurnOwnerModel> owner_model) {
  TurnQueue& queue = turn_queue();
  std::lock_guard lock(queue.lock);
  const std::uint64_t ticket = ++queue.issued;
  if (owner_model && owner_model->client_model.empty()) owner_model.reset();
  queue.pending[folder].emplace(ticket, std::move(owner_model));
  net::run_blocking([folder, ticket, publish = std::move(publish)] {
    TurnQueue& queue = turn_queue();
    {
      std::unique_lock lock(queue.lock);
      queue.changed.wait(lock, [&] { return !pending_below(queue, folder, ticket); });
    }
    // Released however the publish ends, or later reads of the folder would wait for ever.
    struct Release {
      const fs::path& folder;
      std::uint64_t ticket;
      ~Release() {
        TurnQueue& queue = turn_queue();
        {
          std::lock_guard lock(queue.lock);
          auto found = queue.pending.find(folder);
          found->second.erase(ticket);
          if (found->second.empty()) queue.pending.erase(found);
        }
        queue.changed.notify_all();
      }
    } release{folder, ticket};
    publish();
  });
}

std::uint64_t turns_handed_over() {
  TurnQueue& queue = turn_queue();
  std::lock_guard lock(queue.lock);
  return queue.issued + 1;
}

void wait_for_turns(const fs::path& folder, std::uint64_t horizon) {
  TurnQueue& queue = turn_queue();
  std::unique_lock lock(queue.lock);
  queue.changed.wait(lock, [&] { return !pending_below(queue, folder, horizon); });
}

void wait_for_every_turn() {
  TurnQueue& queue = turn_queue();
  std::unique_lock lock(queue.lock);
  const std::uint64_t horizon = queue.issued + 1;
  queue.changed.wait(lock, [&] {
    for (const auto& [folder, tickets] : queue.pending) {
      if (tickets.begin()->first < horizon) return false;
    }
    return true;
  });
}

std::optional<std::vector<TurnOwnerModel>> pending_turn_owner_models(const fs::path& folder) {
  TurnQueue& queue = turn_queue();
  std::lock_guard lock(queue.lock);
  std::vector<TurnOwnerModel> models;
  auto found = queue.pending.find(folder);
  if (found == queue.pending.end()) return models;
  for (const auto& [ticket, model] : found->second) {
    if (!model) return std::nullopt;
    models.push_back(*model);
  }
  return models;
}

// --- publish -----------------------------------------------------------------

namespace {

// What the turn carried (the model asked for, instructions, input and answer
// items) loses every credential; the store's own fields are digests and numbers.
void redact_record_texts(json::object& record, const UpstreamConnection& connection,
                         const std::vector<std::string>& known_credentials) {
  std::vector<std::string> secrets = known_credentials;
  secrets.push_back(connection.bearer_token());
  for (std::string_view key : {"model", "instructions", "input"}) {
    if (json::value* value = record.if_contains(key)) traces::redact_credentials(*value, secrets);
  }
}

}  // namespace

std::expected<void, std::string> record_response_continuation(const fs::path& data_folder,
                                                              const UpstreamConnection& connection,
                                                              std::string_view scope, const json::value& request_body,
                                                              const json::value& answer, std::string_view client_model,
                                                              const std::vector<std::string>& known_credentials,
                                                              const ContinuationLimits& limits) {
  auto staged = stage_response_continuation(data_folder, connection, scope, request_body, answer, client_model,
                                            known_credentials, limits);
  if (!staged) return std::unexpected(staged.error());
  if (!*staged) return {};
  return sync_continuation(**staged);
}

// Writes every published file still in memory, not only this turn's: turns staged
// while an earlier write synced wait for one pass together, so a conversation's
// owners.json is written once for all its turns since, and each folder is synced
// once per pass (records first, then the owners.json that names them).
std::expected<void, std::string> sync_continuation(const ContinuationSync& sync) {
  std::lock_guard serial(sync_lock());
  struct Write {
    fs::path path;
    PendingFile file;
  };
  std::vector<Write> writes;
  {
    std::lock_guard lock(continuation_lock());
    writes.reserve(pending_files().size());
    for (const auto& [path, file] : pending_files()) writes.push_back({path, file});
  }
  const auto owners_at = std::stable_partition(
      writes.begin(), writes.end(), [](const Write& write) { return write.path.filename() != kOwnersFile; });
  // A folder that went away since its turn was published (a sweep emptied it) is
  // made again; one that cannot be made fails its files' writes.
  std::set<fs::path> folders;
  for (const auto& write : writes) folders.insert(write.path.parent_path());
  for (const auto& folder : folders) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
  }
  std::vector<core::Done> results;
  results.reserve(writes.size());
  for (auto [from, to] : {std::pair(writes.begin(), owners_at), std::pair(owners_at, writes.end())}) {
    std::vector<std::pair<fs::path, std::string_view>> batch;
    for (auto at = from; at != to; ++at) batch.emplace_back(at->path, *at->file.text);
    for (auto& result : core::write_files_guarded(batch)) results.push_back(std::move(result));
  }
  {
    std::lock_guard lock(continuation_lock());
    // A later publish of the same file keeps its own text in memory until its own write.
    for (const auto& write : writes) {
      if (auto pending = pending_files().find(write.path);
          pending != pending_files().end() && pending->second.text == write.file.text) {
        pending_files().erase(pending);
      }
    }
  }

  auto is_own = [&](const fs::path& path) {
    return std::find(sync.files.begin(), sync.files.end(), path) != sync.files.end();
  };
  std::optional<std::string> failure;
  std::set<fs::path> failed_roots;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (results[i]) continue;
    failed_roots.insert(writes[i].file.root);
    if (!is_own(writes[i].path))
      unreported_failures().insert_or_assign(writes[i].path, results[i].error());
    else if (!failure)
      failure = results[i].error();
  }
  for (const auto& path : sync.files) {
    auto earlier = unreported_failures().find(path);
    if (earlier == unreported_failures().end()) continue;
    if (!failure) failure = std::move(earlier->second);
    unreported_failures().erase(earlier);
  }
  if (failure) return std::unexpected(std::move(*failure));

  std::map<fs::path, std::pair<ContinuationLimits, std::vector<std::pair<fs::path, std::uint64_t>>>> by_root;
  by_root.try_emplace(continuations_root(sync.data_folder), sync.limits,
                      std::vector<std::pair<fs::path, std::uint64_t>>());
  for (const auto& write : writes) {
    auto& [limits, written] = by_root.try_emplace(write.file.root, write.file.limits,
                                                  std::vector<std::pair<fs::path, std::uint64_t>>())
                                  .first->second;
    written.emplace_back(write.path, write.file.text->size());
  }
  for (const auto& [root, entry] : by_root) {
    if (failed_roots.contains(root) || !sweep_due(root, entry.second, entry.first)) continue;
    if (auto swept = sweep_continuations(root, entry.first); !swept) return swept;
  }
  return {};
}

namespace {

// `spendable_body`, when given, is `request_body` itself, which the caller no
// longer needs: its input and instructions are moved into the record instead of
// copied, as they are as large as the conversation.
std::expected<std::optional<ContinuationSync>, std::string> stage_turn(
    const fs::path& data_folder, const UpstreamConnection& connection, std::string_view scope,
    const json::value& request_body, json::value* spendable_body, const json::value& answer,
    std::string_view client_model, const std::vector<std::string>& known_credentials,
    const ContinuationLimits& limits) {
  std::string response_id = core::json_str(answer, "id");
  if (response_id.empty()) return std::nullopt;
  if (!is_finished_answer(answer)) return std::nullopt;

  const fs::path folder = continuation_key(data_folder, connection, scope);
  if (auto made = ensure_folder(folder); !made) return std::unexpected(made.error());
  const std::string owner = seal_owner(connection);

  const json::value& request_input = core::member_or_null(request_body, "input");

  // Where another service's compaction was dropped, so that its context can be put
  // back in its place when the Codex client's own history is asked later.
  // An object item gives one item unless it is dropped (the whole input is
  // sanitised below, so a checkpoint in it expands); others are sanitised alone. Walked in
  // place: a copy of every item of a long conversation cost more than the rest.
  json::value checkpoint = nullptr;
  std::uint64_t produced = 0;
  auto count_item = [&](const json::value& item) -> std::expected<void, std::string> {
    if (item.is_object()) {
      if (is_foreign_compaction(item))
        checkpoint =
            json::object{{"hash", core::sha256_hex(core::json_str(item, "encrypted_content"))}, {"at", produced}};
      else if (is_local_checkpoint(item) || !is_empty_reasoning(item))
        produced += 1;
      return {};
    }
    auto alone = sanitize_replay_items(item);
    if (!alone) return std::unexpected(alone.error());
    produced += alone->items.size();
    return {};
  };
  if (request_input.is_array()) {
    for (const auto& item : request_input.get_array())
      if (auto counted = count_item(item); !counted) return std::unexpected(counted.error());
  } else if (request_input.is_object()) {
    if (auto counted = count_item(request_input); !counted) return std::unexpected(counted.error());
  }

  json::object* spendable = spendable_body ? spendable_body->if_object() : nullptr;
  json::value* spendable_input = spendable ? spendable->if_contains("input") : nullptr;
  auto sanitized = spendable_input ? sanitize_items(protocol::take_input_items(std::move(*spendable_input)))
                                   : sanitize_replay_items(request_input);
  if (!sanitized) return std::unexpected(sanitized.error());
  JsonItems items = std::move(sanitized->items);
  bool complete = sanitized->complete;

  json::value instructions = nullptr;
  if (json::value* spent = spendable ? spendable->if_contains("instructions") : nullptr)
    instructions = std::move(*spent);
  else
    instructions = core::member_or_null(request_body, "instructions");
  std::string previous_id = core::json_str(request_body, "previous_response_id");
  if (!previous_id.empty()) {
    auto previous = read_continuation_json(record_path(folder, previous_id));
    if (!previous) return std::unexpected(previous.error());
    if (!*previous) {
      complete = false;
    } else {
      const json::value& record = **previous;
      JsonItems previous_items = input_items(core::member_or_null(record, "input"));
      const json::value* previous_complete = core::member(record, "complete");
      bool previous_incomplete = previous_complete && previous_complete->is_bool() && !previous_complete->as_bool();
      if (checkpoint.is_null()) {
        if (previous_incomplete) checkpoint = core::member_or_null(record, "checkpoint");
      } else {
        checkpoint.as_object()["at"] = checkpoint.as_object()["at"].to_number<std::uint64_t>() + previous_items.size();
      }
      previous_items.insert(previous_items.end(), std::make_move_iterator(items.begin()),
                            std::make_move_iterator(items.end()));
      items = std::move(previous_items);
      if (instructions.is_null()) instructions = core::member_or_null(record, "instructions");
      if (previous_incomplete) complete = false;
    }
  }

  const json::value& output = core::member_or_null(answer, "output");
  auto sanitized_output = sanitize_replay_items(output);
  if (!sanitized_output) return std::unexpected(sanitized_output.error());
  for (auto& item : sanitized_output->items) items.push_back(std::move(item));

  const std::uint64_t now_ms = core::now_unix_ms();
  // Held as a value: the writer and the size estimate read values, and an object
  // handed to them would be copied whole first.
  json::value record_value(json::object_kind);
  json::object& record = record_value.get_object();
  record["at"] = now_ms;
  record["owner"] = owner;
  record["model"] = core::member_or_null(request_body, "model");
  record["complete"] = complete;
  record["checkpoint"] = std::move(checkpoint);
  record["instructions"] = std::move(instructions);
  json::array input;
  input.reserve(items.size());
  for (auto& item : items) input.push_back(std::move(item));
  record["input"] = std::move(input);
  redact_record_texts(record, connection, known_credentials);
  // Written into room for its whole text: grown by doubling, a turn as large as
  // the request would be held twice while it is copied, in twice its size.
  std::string record_text;
  const std::size_t estimate = traces::approximate_json_bytes(record_value);
  record_text.reserve(estimate + estimate / 8 + 256);
  core::append_json(record_text, record_value);
  record_value = nullptr;
  if (record_text.size() > limits.max_record_bytes) return std::unexpected(std::string(msg::kContinuationTooLarge));
  const std::string stem = core::sha256_hex(response_id);

  // The turn's record is kept even when its owners cannot be: it is written at
  // once on that road, as the publish does not complete.
  auto record_shared = std::make_shared<const std::string>(std::move(record_text));
  auto keep_record_alone = [&](std::string error) -> std::expected<std::optional<ContinuationSync>, std::string> {
    (void)core::write_file_guarded(folder / (stem + ".json"), *record_shared);
    return std::unexpected(std::move(error));
  };
  // Everything above is this turn's own; from here owners.json is read, changed and
  // put back as one step, so that concurrent turns of a conversation each add theirs.
  // The file is read from disk before the lock is taken; that read stands when no
  // owners.json was published since, as a publish is the only thing that changes it.
  const fs::path owners_path = folder / kOwnersFile;
  std::unique_lock lock(continuation_lock());
  std::expected<std::optional<json::value>, std::string> read_owners;
  // A text as read: the kept object when the text is the one it was written as.
  auto owners_of = [&](std::string_view text, const SharedText& shared) {
    if (auto kept = take_kept_owners(owners_path, text, shared)) {
      return std::expected<std::optional<json::value>, std::string>(json::value(std::move(*kept)));
    }
    return parse_continuation_text(text);
  };
  if (SharedText pending = pending_text(owners_path)) {
    read_owners = owners_of(*pending, pending);
  } else {
    // Read, and parsed unless it is the kept text, outside the lock.
    const std::uint64_t seen = owners_published;
    const SharedText kept_text = kept_owners_text(owners_path);
    lock.unlock();
    auto on_disk = core::read_regular_file(owners_path, core::kCap64MiB);
    const bool disk_is_kept = kept_text && on_disk && *on_disk && **on_disk == *kept_text;
    if (!on_disk) {
      read_owners = std::unexpected(on_disk.error());
    } else if (!*on_disk) {
      read_owners = std::optional<json::value>();
    } else if (!disk_is_kept) {
      read_owners = parse_continuation_text(**on_disk);
    }
    lock.lock();
    if (SharedText published = pending_text(owners_path)) {
      read_owners = owners_of(*published, published);
    } else if (owners_published != seen) {
      read_owners = read_stored_json(owners_path);
    } else if (disk_is_kept) {
      read_owners = owners_of(*kept_text, kept_text);
    }
  }
  if (!read_owners) {
    lock.unlock();
    return keep_record_alone(read_owners.error());
  }
  json::object owners;
  if (*read_owners && (*read_owners)->is_object())
    owners = std::move((*read_owners)->as_object());
  else
    owners["seals"] = json::object();

  const json::value* stored_uses_default = owners.if_contains("usesDefaultModel");
  bool uses_default = false;
  if (owners.contains("clientModel") && core::json_str(owners, "clientModel") == client_model &&
      owners.at("clientModel").is_string())
    uses_default = stored_uses_default && stored_uses_default->is_bool() && stored_uses_default->as_bool();
  else
    uses_default = !client_model.empty() && client_model == connection.text("codexModel");
  owners["clientModel"] = client_model;
  owners["usesDefaultModel"] = uses_default;
  owners["owner"] = owner;
  owners["at"] = now_ms;
  owners["latestResponse"] = stem;
  JsonItems output_items = input_items(output);
  if (std::any_of(output_items.begin(), output_items.end(), is_compaction_type)) owners["compactSource"] = stem;

  if (!owners["items"].is_object()) owners["items"] = json::object();
  if (!owners["seals"].is_object()) owners["seals"] = json::object();
  json::object& item_owners = owners["items"].as_object();
  json::object& seals = owners["seals"].as_object();
  for (const auto& item : output_items) {
    std::string id = core::json_str(item, "id");
    if (!id.empty()) item_owners[id] = json::object{{"owner", owner}};
    std::string encrypted = core::json_str(item, "encrypted_content");
    if (!encrypted.empty()) seals[core::sha256_hex(encrypted)] = json::object{{"owner", owner}, {"source", stem}};
  }
  if (seals.size() > limits.max_seals || item_owners.size() > limits.max_item_owners) {
    lock.unlock();
    return keep_record_alone(std::string(msg::kOpaqueStateFull));
  }
  ContinuationSync sync{data_folder, {folder / (stem + ".json"), folder / kOwnersFile}, limits};
  const fs::path root = continuations_root(data_folder);
  pending_files()[sync.files[0]] = {std::move(record_shared), root, limits};
  auto owners_text = std::make_shared<const std::string>(core::write_json(owners));
  pending_files()[sync.files[1]] = {owners_text, root, limits};
  keep_owners(sync.files[1], std::move(owners_text), std::move(owners));
  ++owners_published;
  remember_owner_facts(sync.files[1], uses_default, std::string(client_model));
  return std::optional<ContinuationSync>(std::move(sync));
}

}  // namespace

void forget_kept_continuation_owners() {
  KeptOwnersTable forgotten;  // freed outside the lock
  std::lock_guard lock(continuation_lock());
  std::swap(forgotten, kept_owners());
}

std::expected<std::optional<ContinuationSync>, std::string> stage_response_continuation(
    const fs::path& data_folder, const UpstreamConnection& connection, std::string_view scope,
    const json::value& request_body, const json::value& answer, std::string_view client_model,
    const std::vector<std::string>& known_credentials, const ContinuationLimits& limits) {
  return stage_turn(data_folder, connection, scope, request_body, nullptr, answer, client_model, known_credentials,
                    limits);
}

std::expected<std::optional<ContinuationSync>, std::string> stage_response_continuation(
    const fs::path& data_folder, const UpstreamConnection& connection, std::string_view scope,
    json::value&& request_body, const json::value& answer, std::string_view client_model,
    const std::vector<std::string>& known_credentials, const ContinuationLimits& limits) {
  json::value body = std::move(request_body);
  return stage_turn(data_folder, connection, scope, body, &body, answer, client_model, known_credentials, limits);
}

// --- restore -----------------------------------------------------------------

bool continuation_restore_changes_nothing(const RestoreInput& input, const json::value& body) {
  if (input.connection.official || input.connection.oauth) return false;
  if (!core::json_str(body, "previous_response_id").empty()) return false;
  const json::value& items = core::member_or_null(body, "input");
  if (!items.is_array()) return true;
  for (const auto& item : items.get_array()) {
    if (!core::json_str(item, "id").empty() || !core::json_str(item, "encrypted_content").empty()) return false;
  }
  return true;
}

std::expected<json::value, std::string> restore_continuation_context(const RestoreInput& input, json::value body) {
  const fs::path folder = continuation_key(input.data_folder, input.connection, input.scope);
  const std::string owner = seal_owner(input.connection);
  const std::string previous_id = core::json_str(body, "previous_response_id");

  json::value owners = json::object();
  std::optional<json::value> record;
  {
    auto read_owners = read_continuation_json(folder / kOwnersFile);
    if (!read_owners) return std::unexpected(read_owners.error());
    if (*read_owners && (*read_owners)->is_object()) owners = std::move(**read_owners);
    if (!previous_id.empty()) {
      const std::string name = core::sha256_hex(previous_id) + ".json";
      std::string credential_key = input.connection.id() + "\n" + input.connection.base_url() + "\n" +
                                   input.connection.text("adapter") + "\n" + input.connection.bearer_token() + "\n" +
                                   input.scope;
      const fs::path credential_folder =
          continuations_root(input.data_folder) / core::sha256_hex(credential_key).substr(0, 32);
      auto own = read_continuation_json(folder / name);
      if (!own) return std::unexpected(own.error());
      auto keyed = read_continuation_json(credential_folder / name);
      if (!keyed) return std::unexpected(keyed.error());
      if (*own)
        record = std::move(**own);
      else if (*keyed)
        record = std::move(**keyed);
    }
  }

  if (!previous_id.empty()) {
    if (!record && input.needs_full_context) return std::unexpected(std::string(msg::kPreviousResponseMissing));
    if (record) {
      std::string model_text = core::json_str(body, "model");
      bool deepseek =
          platform::lower_ascii(input.connection.base_url() + " " + model_text).find("deepseek") != std::string::npos;
      bool upstream_keeps_it = !input.needs_full_context && core::json_str(*record, "owner") == owner &&
                               core::member_or_null(*record, "model") == core::member_or_null(body, "model") &&
                               !deepseek;
      if (!upstream_keeps_it) {
        if (!body.is_object()) return std::unexpected(std::string(msg::kInvalidRequest));
        auto context = stored_record_context(*record, input);
        if (!context) return std::unexpected(context.error());
        if (!*context) return std::unexpected(std::string(msg::kCompactionContextMissing));
        JsonItems expanded = std::move(**context);
        for (auto& item : input_items(core::member_or_null(body, "input"))) expanded.push_back(std::move(item));
        json::object& object = body.as_object();
        object["input"] = to_array(std::move(expanded));
        const json::value& stored_instructions = core::member_or_null(*record, "instructions");
        if (core::member_or_null(body, "instructions").is_null() && !stored_instructions.is_null())
          object["instructions"] = stored_instructions;
        object.erase("previous_response_id");
      }
    }
  }

  std::vector<std::string> owner_names;
  if (input.connection.official || input.connection.oauth)
    owner_names = {"openai", "qel_vask"};
  else
    owner_names = {input.connection.id(), input.connection.text("codexProviderId"), "qel_vask"};

  const json::value& seals = core::member_or_null(owners, "seals");
  const json::value& item_owners = core::member_or_null(owners, "items");
  const json::value* conversation_owner = core::member(owners, "owner");
  bool provider_asked = false;
  std::optional<std::string> provider_name;

  // A listed input's items are taken out of the body and put back once restored:
  // copying the history twice and comparing the copies cost every turn as much
  // again as the history holds. A text or a lone item is read as its items, and
  // put back only when they changed.
  json::value* listed = body.is_object() ? body.as_object().if_contains("input") : nullptr;
  if (listed != nullptr && !listed->is_array()) listed = nullptr;
  JsonItems given = listed ? protocol::take_input_items(std::move(*listed))
                           : input_items(core::member_or_null(body, "input"));
  const JsonItems original = listed ? JsonItems() : given;
  JsonItems items;
  for (json::value& given_item : given) {
    json::value item = std::move(given_item);
    if (is_local_checkpoint(item)) {
      auto expanded = expand_local_checkpoint(item);
      if (!expanded) return std::unexpected(expanded.error());
      item = std::move(**expanded);
    }
    std::string id = core::json_str(item, "id");
    if (!id.empty()) {
      const json::value* item_owner = core::member(core::member_or_null(item_owners, id), "owner");
      if (item_owner && item_owner->is_string() && item_owner->as_string() != owner) item.as_object().erase("id");
    }
    std::string encrypted = core::json_str(item, "encrypted_content");
    if (encrypted.empty()) {
      items.push_back(std::move(item));
      continue;
    }
    const std::string content_hash = core::sha256_hex(encrypted);
    const json::value& seal = core::member_or_null(seals, content_hash);
    bool foreign = false;
    if (seal.is_null()) {
      if (!provider_asked) {
        provider_asked = true;
        if (input.rebuild_codex_context) {
          auto found = input.rebuild_codex_context(input.codex_home, input.scope, content_hash, false);
          if (!found) return std::unexpected(found.error());
          if (*found) provider_name = (*found)->provider_name;
        }
      }
      if (provider_name && std::find(owner_names.begin(), owner_names.end(), *provider_name) == owner_names.end())
        foreign = true;
    }
    const json::value* seal_owner_value = core::member(seal, "owner");
    if (!foreign && seal_owner_value && seal_owner_value->is_string() && seal_owner_value->as_string() != owner)
      foreign = true;
    if (!foreign && seal.is_null() && conversation_owner && conversation_owner->is_string() &&
        conversation_owner->as_string() != owner)
      foreign = true;
    if (!foreign) {
      items.push_back(std::move(item));
      continue;
    }
    if (is_compaction_type(item)) {
      std::optional<JsonItems> context;
      std::string source = core::json_str(seal, "source");
      if (is_hex64(source)) {
        auto source_record = read_continuation_json(folder / (source + ".json"));
        if (!source_record) return std::unexpected(source_record.error());
        if (*source_record) {
          auto stored = stored_record_context(**source_record, input);
          if (!stored) return std::unexpected(stored.error());
          context = std::move(*stored);
        }
      }
      if (!context) {
        auto rebuilt = rebuild_items(input, content_hash);
        if (!rebuilt) return std::unexpected(rebuilt.error());
        if (!*rebuilt) return std::unexpected(std::string(msg::kForeignCompactionUnrecoverable));
        context = std::move(*rebuilt);
      }
      items = replace_instruction_items(items, *context);
      continue;
    }
    item.as_object().erase("encrypted_content");
    item.as_object().erase("id");
    if (is_empty_reasoning(item)) continue;
    items.push_back(std::move(item));
  }

  if (input.connection.official || input.connection.oauth) {
    auto converted = convert_foreign_history(std::move(items));
    if (!converted) return std::unexpected(converted.error());
    items = std::move(*converted);
  }
  if (listed) {
    *listed = to_array(std::move(items));
  } else if (items != original) {
    if (!body.is_object()) return std::unexpected(std::string(msg::kInvalidRequest));
    body.as_object()["input"] = to_array(items);
  }
  return body;
}

}  // namespace qv::gateway
