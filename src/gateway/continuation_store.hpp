#pragma once

// The continuation store under <data folder>/continuations. Responses clients
// continue a conversation by naming the previous answer and resend encrypted items
// that only the service which produced them can read; the gateway often serves
// them with an upstream that keeps no state or is another service. Per
// conversation the store keeps the whole context of every finished turn (one
// record per answer) and owners.json, which says which credential produced which
// encrypted item and item id, so that encrypted content is replayed only to the
// credential that can read it. Every folder and file name is a SHA-256 digest; no
// client text becomes part of a path. All work is synchronous; one process-wide
// lock guards the published files kept in memory between a publish and its synced
// write (where every read finds them) and each change of an owners.json, so that
// a turn's own work (its record, built, redacted and serialised) runs beside others.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/upstream_request_types.hpp"

namespace qv::gateway {

namespace fs = std::filesystem;

inline constexpr std::string_view kContinuationsFolder = "continuations";
inline constexpr std::string_view kOwnersFile = "owners.json";

struct ContinuationLimits {
  std::uint64_t max_record_bytes = 16 * 1024 * 1024;  // exactly this size is accepted
  std::uint64_t max_files = 512;
  std::uint64_t max_total_bytes = 64 * 1024 * 1024;
  std::uint64_t max_age_secs = 86'400;
  std::size_t max_seals = 2'048;
  std::size_t max_item_owners = 8'192;
};
inline constexpr ContinuationLimits kContinuationLimits{};

using JsonItems = std::vector<boost::json::value>;

// What the Codex client's own history knows about a conversation: its model
// provider and, when asked for, the effective context at one compaction.
struct CodexContext {
  std::string provider_name;
  std::optional<JsonItems> items;
};
// (Codex home, conversation scope, SHA-256 hex of an encrypted_content, whether
// the context items are wanted) -> an error text, nothing, or the context. An
// empty function finds nothing.
using CodexContextRebuilder = std::function<std::expected<std::optional<CodexContext>, std::string>(
    const fs::path& codex_home, std::string_view scope, std::string_view content_hash, bool want_items)>;

// The folder of a conversation: the first 32 hex digits of the SHA-256 of
// "session:<scope>", or of "unscoped:<connection id>" without a scope.
fs::path continuation_key(const fs::path& data_folder, const UpstreamConnection& connection, std::string_view scope);
// The upstream credential that produced an answer: SHA-256 hex of id, baseUrl,
// adapter and the account id (or the bearer token) joined with "\n".
std::string seal_owner(const UpstreamConnection& connection);
// A text is one user message, an array its elements, an object itself, anything
// else nothing.
JsonItems input_items(const boost::json::value& value);

bool is_local_checkpoint(const boost::json::value& item);
// Nothing for an item that is no local checkpoint, else the user message that
// carries its summary, or the refusal when the checkpoint cannot be decoded.
std::expected<std::optional<boost::json::value>, std::string> expand_local_checkpoint(const boost::json::value& item);

struct SanitizedItems {
  JsonItems items;
  bool complete = true;  // false when another service's encrypted compaction was dropped
};
// Items fit to replay to any upstream: checkpoints expanded, foreign compactions
// dropped, encrypted content removed, empty reasoning dropped.
std::expected<SanitizedItems, std::string> sanitize_replay_items(const boost::json::value& value);

// Reasoning without encrypted content becomes an assistant message of its texts.
std::expected<JsonItems, std::string> convert_foreign_history(JsonItems items);
// Whether convert_foreign_input would change the body.
bool foreign_input_changes(const boost::json::value& body);
// The body with its input through convert_foreign_history; unchanged when nothing changed.
std::expected<boost::json::value, std::string> convert_foreign_input(boost::json::value body);

// The model to ask upstream: the connection's default model when the client's
// latest turn asked for that default under the same name, else the requested one.
std::expected<std::string, std::string> continuation_owner_model(const fs::path& data_folder,
                                                                 const UpstreamConnection& connection,
                                                                 std::string_view scope,
                                                                 std::string_view requested_model);

// The same answer when it needs no disk: no conversation or no default model, or
// the conversation's owners.json read or published here within the last second.
// Nothing when the file has to be read.
std::optional<std::string> known_continuation_owner_model(const fs::path& data_folder,
                                                          const UpstreamConnection& connection,
                                                          std::string_view scope, std::string_view requested_model);

// Publishes a finished Responses turn: its record, owners.json, then the
// retention sweep. Unfinished answers publish nothing. An error text never fails
// the client's answer; callers keep it as the trace's cache warning. The record
// keeps no credential: the connection's own and `known_credentials` (those a trace
// record of the exchange hides) are redacted by the trace store's rule wherever
// they appear in its texts, an upstream answer that echoes the key included.
std::expected<void, std::string> record_response_continuation(
    const fs::path& data_folder, const UpstreamConnection& connection, std::string_view scope,
    const boost::json::value& request_body, const boost::json::value& answer, std::string_view client_model,
    const std::vector<std::string>& known_credentials = {}, const ContinuationLimits& limits = kContinuationLimits);

// A published turn whose files are in the store's memory, where every read of
// the store finds them, waiting for their synced write.
struct ContinuationSync {
  fs::path data_folder;
  std::vector<fs::path> files;
  ContinuationLimits limits;
};
// Publishes a finished turn into the store's memory (nothing for an unfinished
// answer); the next request finds it at once. The files reach the disk with
// sync_continuation.
std::expected<std::optional<ContinuationSync>, std::string> stage_response_continuation(
    const fs::path& data_folder, const UpstreamConnection& connection, std::string_view scope,
    const boost::json::value& request_body, const boost::json::value& answer, std::string_view client_model,
    const std::vector<std::string>& known_credentials = {}, const ContinuationLimits& limits = kContinuationLimits);
// The same, spending a request body that nothing reads afterwards: its input is
// moved into the turn's record, not copied (it is as large as the conversation).
std::expected<std::optional<ContinuationSync>, std::string> stage_response_continuation(
    const fs::path& data_folder, const UpstreamConnection& connection, std::string_view scope,
    boost::json::value&& request_body, const boost::json::value& answer, std::string_view client_model,
    const std::vector<std::string>& known_credentials = {}, const ContinuationLimits& limits = kContinuationLimits);
// Whether a Responses answer is finished: completed, or a compaction. Only a
// finished answer with an id becomes a turn.
bool is_finished_answer(const boost::json::value& answer);

// What a handed-over turn will write into owners.json's model facts, when known:
// the model the client asked for (not empty) and the connection's default model.
struct TurnOwnerModel {
  std::string client_model;
  std::string default_model;
};
// Turns published behind their answers. An answer goes out as soon as its turn is
// handed over; the turn is staged on the blocking pool, after the turns of its
// conversation handed over before it. A read of a conversation's folder first
// waits for the turns handed over before the read was (a client names an answer
// only once it has it, so its next request finds that answer's turn).
// `publish` runs on the pool; it is never run twice and never dropped.
void hand_over_turn(const fs::path& folder, std::function<void()> publish,
                    std::optional<TurnOwnerModel> owner_model = std::nullopt);
// The point a read of `folder` taken now waits for: every turn handed over so far.
std::uint64_t turns_handed_over();
// Blocks until every turn of `folder` handed over before `horizon` was taken has
// been published (or has failed to be).
void wait_for_turns(const fs::path& folder, std::uint64_t horizon);
// Blocks until every turn handed over so far, of any folder, has been published: a
// stopping gateway waits for them, as they finish their exchanges' trace records.
void wait_for_every_turn();
// The owner models of `folder`'s turns handed over and not yet published, oldest
// first; nothing when one of them did not say what it will write.
std::optional<std::vector<TurnOwnerModel>> pending_turn_owner_models(const fs::path& folder);

// Writes and syncs a staged turn's files together with every other published
// file still waiting (group commit: one pass for the turns staged while the last
// one synced), then runs the retention sweep when a limit may be crossed. When it
// returns, this turn's files are on disk and synced, or the error of one of them
// is returned; a failure of another turn's file is kept for that turn's own sync.
std::expected<void, std::string> sync_continuation(const ContinuationSync& sync);

// Lets go of the owners.json objects kept from the last publishes, once the
// gateway has been quiet for a while: the next turn of each reads its file again.
void forget_kept_continuation_owners();

struct RestoreInput {
  fs::path data_folder;
  fs::path codex_home;
  UpstreamConnection connection;
  std::string scope;
  // Set when the upstream cannot resolve previous_response_id itself.
  bool needs_full_context = false;
  CodexContextRebuilder rebuild_codex_context;
};

// The request body rewritten for the chosen upstream: previous_response_id
// expanded into the stored context where needed, items the upstream cannot read
// removed or converted, local checkpoints expanded.
// Whether restore_continuation_context would hand `body` back unchanged without
// reading the store: no previous_response_id, no item with an id or encrypted
// content, and a connection whose history needs no conversion. Then the request
// need not wait for the blocking pool.
bool continuation_restore_changes_nothing(const RestoreInput& input, const boost::json::value& body);
std::expected<boost::json::value, std::string> restore_continuation_context(const RestoreInput& input,
                                                                            boost::json::value body);

}  // namespace qv::gateway
