/*
 * Sends a client's request to its current connection and, when the answer shows that the quota is
 * used up, blocks that connection for a while and sends the same bytes to the next one in the
 * client's list. Two shared records steer this: the configuration, replaced whenever settings are
 * synced, and the runtime, which holds blocks and remembered choices and is saved to disk. Locks
 * are taken in the order configuration, runtime, file, and a request holds none of them while it
 * awaits. Changes to the runtime are turned into numbered text under its lock and written
 * afterwards, so a late writer cannot put older text over newer.
 */
#include "gateway/service_switching.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "gateway/error_response.hpp"
#include "gateway/messages.hpp"
#include "gateway/session_key.hpp"
#include "gateway/upstream_road.hpp"
#include "net/blocking_pool.hpp"
#include "platform/text.hpp"
#include "protocol/protocol.hpp"

namespace qv::gateway {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The search in fallback_model follows this order, so the first role that matches decides.
constexpr std::string_view kClaudeRoles[] = {"fable", "opus", "sonnet", "haiku"};

std::string text_of(const GatewayConnection& connection, std::string_view key) {
  return core::json_str(connection.fields, key);
}

// Nothing is converted: 1 or "true" is an error, as is a JSON null.
std::expected<bool, std::string> read_enabled(const json::value& value) {
  if (!value.is_bool()) return std::unexpected(std::string(msg::kEntryEnabledType));
  return value.get_bool();
}

// Order and duplicates are kept, since the order is the order of fallback. One element that is not
// a string rejects the whole list.
std::expected<std::vector<std::string>, std::string> read_provider_ids(const json::value& value) {
  if (!value.is_array()) return std::unexpected(std::string(msg::kEntryProviderIdsType));
  std::vector<std::string> ids;
  for (const json::value& element : value.get_array()) {
    if (!element.is_string()) return std::unexpected(std::string(msg::kEntryProviderIdsType));
    ids.emplace_back(element.get_string());
  }
  return ids;
}

// All or nothing: a missing member is fine, but one malformed affinity or block discards the whole
// record, and read_switching_runtime then begins with an empty one.
std::optional<SwitchingRuntime> parse_runtime(const json::value& document) {
  const json::object* object = document.if_object();
  if (object == nullptr) return std::nullopt;
  SwitchingRuntime runtime;
  if (const json::value* selected = object->if_contains("selected")) runtime.selected = *selected;
  if (const json::value* affinity = object->if_contains("affinity")) {
    if (!affinity->is_object()) return std::nullopt;
    for (const auto& member : affinity->get_object()) {
      auto provider = core::as_string(core::member(member.value(), "provider"));
      auto at = core::as_unsigned(core::member(member.value(), "at"));
      if (!provider || !at) return std::nullopt;
      runtime.affinity[std::string(member.key())] = SwitchingAffinity{std::string(*provider), *at};
    }
  }
  if (const json::value* blocked = object->if_contains("blocked")) {
    if (!blocked->is_object()) return std::nullopt;
    for (const auto& member : blocked->get_object()) {
      auto until = core::as_unsigned(&member.value());
      if (!until) return std::nullopt;
      runtime.blocked[std::string(member.key())] = *until;
    }
  }
  return runtime;
}

// The pointer leads into the configuration's own vector, so hold configuration_mutex for as long
// as it is used. With duplicate ids the first connection wins.
const GatewayConnection* find_connection(const SwitchingConfiguration& configuration, std::string_view id) {
  for (const GatewayConnection& connection : configuration.connections) {
    if (text_of(connection, "id") == id) return &connection;
  }
  return nullptr;
}

// The caller holds runtime_mutex. A block ends at its own second: with until 200, a service is
// blocked at 199 and free at 200.
bool blocked_locked(const SwitchingRuntime& runtime, const GatewayConnection& service, std::uint64_t now) {
  auto found = runtime.blocked.find(service_key(service));
  return found != runtime.blocked.end() && found->second > now;
}

// The runtime as text, taken under the runtime lock with its generation.
struct PendingSave {
  fs::path file;
  std::string text;
  // Grows by one with each save prepared, so write_pending can tell which text is newer.
  std::uint64_t generation = 0;
};

// Call with runtime_mutex held: it prunes the live runtime, not a copy, and the text and its
// number must belong together.
PendingSave prepare_save(SwitchingState& state, std::uint64_t now) {
  prune_switching_runtime(state.runtime, now);
  return PendingSave{state.runtime_file, serialize_switching_runtime(state.runtime), ++state.generation};
}

// Saves may arrive out of order. If 5 and 6 are prepared and 6 is written first, 5 then finds
// written_generation at 6 and is dropped, as its text is already outdated.
void write_pending(SwitchingState& state, const PendingSave& save) {
  std::lock_guard lock(state.file_mutex);
  if (save.generation < state.written_generation) return;
  // Recorded whether or not the write succeeds. The runtime in memory stays in force either way,
  // and the next save writes the whole record again.
  state.written_generation = save.generation;
  (void)core::write_file_guarded(save.file, save.text);
}

// Writes the runtime file on the blocking pool; no lock is held while it waits.
net::Awaitable<void> write_on_pool(std::shared_ptr<SwitchingState> state, PendingSave save) {
  // The work owns the text and a share of the state, so both last until the pool has run it.
  std::function<bool()> work = [state, save = std::move(save)] {
    write_pending(*state, save);
    return true;
  };
  (void)co_await net::await_blocking(std::move(work));
}

// Statuses that may mean a used-up quota. They merely lead to a closer test of the account or the
// body; others, such as 401 or 500, go to the client as they came.
bool is_refusal_to_test(unsigned status) {
  return status == 400 || status == 402 || status == 403 || status == 429 || status == 503;
}

// Reading an answer's body uses it up, so passing the answer on takes a new body made from the
// text that was read.
GatewayAnswer rebuilt_answer(const GatewayAnswer& answer, std::string body) {
  GatewayAnswer out;
  out.status = answer.status;
  out.headers = answer.headers;
  out.body = std::make_unique<StringAnswerBody>(std::move(body));
  return out;
}

GatewayAnswer copy_held(const GatewayAnswer& held, const std::string& body) { return rebuilt_answer(held, body); }

// The next service with a model for the request, after `start_id`.
std::optional<std::pair<GatewayConnection, std::optional<std::string>>> next_fallback(
    SwitchingState& state, std::string_view client, std::string_view start_id, const std::set<std::string>& tried,
    std::string_view requested, const GatewayConnection& current) {
  // `current` is the connection the request started with, not the one that just failed, because
  // the requested model is looked up among its roles. A candidate without a matching model is
  // passed over. The list holds copies, so the chosen one can be moved out.
  for (GatewayConnection& candidate : fallback_services(state, client, start_id, tried, core::now_unix_secs())) {
    if (auto model = fallback_model(client, requested, current, candidate)) {
      return std::make_pair(std::move(candidate), std::move(model));
    }
  }
  return std::nullopt;
}

// Passes a successful answer through unchanged while looking for a quota message inside its event
// stream. The client has already begun to receive this answer, so a hit does not resend the
// request; it blocks the service for later ones.
class SwitchedStreamWatch final : public AnswerBody {
 public:
  // The watch is built from the member headers_, as the parameter has been moved from by then.
  // This relies on headers_ being declared before watch_.
  SwitchedStreamWatch(std::unique_ptr<AnswerBody> inner, HeaderList headers, std::shared_ptr<SwitchingState> state,
                      GatewayConnection service, std::shared_ptr<SubscriptionAccess> access)
      : inner_(std::move(inner)),
        headers_(std::move(headers)),
        state_(std::move(state)),
        service_(std::move(service)),
        access_(std::move(access)),
        watch_(is_event_stream_answer(headers_)) {}

  // On the first hit the chunk is held back until the block has been recorded and its save has
  // run, then it is returned like the others. Chunks without bytes are not examined.
  net::Awaitable<BodyChunk> next() override {
    BodyChunk chunk = co_await inner_->next();
    if (chunk && *chunk && !blocked_ && access_ && state_) {
      if (observe(**chunk)) {
        blocked_ = true;
        co_await block_until_retry_after(state_, service_, headers_);
      }
    }
    co_return chunk;
  }

 private:
  bool observe(const std::string& bytes) {
    bool exhausted = false;
    // The stream itself came with a success status, so 429 is passed in its place to have the text
    // judged as a refusal. After one hit the remaining texts are not tested.
    watch_.take(bytes, [&](std::string_view text) { exhausted = exhausted || access_->is_quota_exhausted(429, text); });
    return exhausted;
  }

  std::unique_ptr<AnswerBody> inner_;
  HeaderList headers_;
  std::shared_ptr<SwitchingState> state_;
  GatewayConnection service_;
  std::shared_ptr<SubscriptionAccess> access_;
  AnswerWatch watch_;
  // Set at the first hit, so later chunks cannot push the end of the block further out.
  bool blocked_ = false;
};

}  // namespace

// Accepts an object or a positional array: [true,["a","b"]] means the same as
// {"enabled":true,"providerIds":["a","b"]}. Whatever is absent keeps the default of
// SwitchingEntry, so {} and [] are both valid.
std::expected<SwitchingEntry, std::string> parse_switching_entry(const json::value& value) {
  SwitchingEntry entry;
  const json::value* enabled = nullptr;
  const json::value* ids = nullptr;
  if (const json::object* object = value.if_object()) {
    enabled = object->if_contains("enabled");
    ids = object->if_contains("providerIds");
  } else if (const json::array* array = value.if_array()) {
    if (array->size() > 2) return std::unexpected(std::string(msg::kEntryShape));
    if (!array->empty()) enabled = &(*array)[0];
    if (array->size() > 1) ids = &(*array)[1];
  } else {
    return std::unexpected(std::string(msg::kEntryShape));
  }
  // Present but null is not the same as absent: {"enabled":null} reaches read_enabled and is
  // rejected.
  if (enabled != nullptr) {
    auto flag = read_enabled(*enabled);
    if (!flag) return std::unexpected(flag.error());
    entry.enabled = *flag;
  }
  if (ids != nullptr) {
    auto list = read_provider_ids(*ids);
    if (!list) return std::unexpected(list.error());
    entry.provider_ids = std::move(*list);
  }
  return entry;
}

// Checks the settings value and hands it back unchanged, except that null becomes an empty object.
// Members other than the two clients named here are not checked.
std::expected<json::value, std::string> read_service_switching(const json::value& service_switching) {
  if (service_switching.is_null()) return json::value(json::object{});
  const json::object* object = service_switching.if_object();
  if (object == nullptr) return std::unexpected(std::string(msg::kSwitchingSettingsInvalid));
  for (std::string_view client : {"codex", "claude"}) {
    if (const json::value* entry = object->if_contains(client)) {
      if (auto read = parse_switching_entry(*entry); !read) return std::unexpected(read.error());
    }
  }
  return service_switching;
}

// Does not report errors: if nothing can be read, or the content is not a valid record, switching
// starts with no blocks and no remembered choices.
SwitchingRuntime read_switching_runtime(const fs::path& file) {
  auto read = core::read_regular_file(file, core::kCap8MiB);
  if (!read || !*read) return SwitchingRuntime{};
  auto parsed = core::parse_json(**read);
  if (!parsed) return SwitchingRuntime{};
  return parse_runtime(*parsed).value_or(SwitchingRuntime{});
}

// Drops what has expired, then cuts the affinities down to kMostAffinities, those with the oldest
// time first.
void prune_switching_runtime(SwitchingRuntime& runtime, std::uint64_t now) {
  std::erase_if(runtime.affinity, [now](const auto& entry) {
    // A time ahead of the clock counts as age 0. With now 100 and at 105 the unsigned subtraction
    // would wrap to a huge age and drop a fresh entry.
    const std::uint64_t age = now > entry.second.at ? now - entry.second.at : 0;
    return age >= kAffinityLifetime;
  });
  std::erase_if(runtime.blocked, [now](const auto& entry) { return entry.second <= now; });
  while (runtime.affinity.size() > kMostAffinities) {
    // The first entry in key order wins a tie, as min_element keeps the first.
    auto oldest = std::min_element(runtime.affinity.begin(), runtime.affinity.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    runtime.affinity.erase(oldest);
  }
}

// Writes the form parse_runtime reads, so member names must change in both:
// {"selected":null,"affinity":{"k":{"provider":"b","at":100}},"blocked":{"s":200}}. Keys and ids
// go through append_json to be quoted and escaped.
std::string serialize_switching_runtime(const SwitchingRuntime& runtime) {
  // A record with a fixed field order: the writer's sorted keys do not apply.
  std::string out = "{\"selected\":";
  core::append_json(out, runtime.selected);
  out += ",\"affinity\":{";
  bool first = true;
  for (const auto& [key, affinity] : runtime.affinity) {
    if (!first) out += ',';
    first = false;
    core::append_json(out, json::value(key));
    out += ":{\"provider\":";
    core::append_json(out, json::value(affinity.provider));
    out += ",\"at\":" + std::to_string(affinity.at) + "}";
  }
  out += "},\"blocked\":{";
  first = true;
  for (const auto& [key, until] : runtime.blocked) {
    if (!first) out += ',';
    first = false;
    core::append_json(out, json::value(key));
    out += ':';
    out += std::to_string(until);
  }
  out += "}}";
  return out;
}

// Takes no lock, uses no generation and writes on the calling thread, so the caller must be the
// sole user of both runtime and file.
void save_switching_runtime(const fs::path& file, SwitchingRuntime& runtime, std::uint64_t now) {
  prune_switching_runtime(runtime, now);
  (void)core::write_file_guarded(file, serialize_switching_runtime(runtime));
}

// Keeps the configuration locked to the end, so no request sees new connections together with old
// client entries.
void sync_service_switching_state(SwitchingState& state, const SwitchingSettings& settings) {
  std::unique_lock configuration_lock(state.configuration_mutex);
  {
    std::lock_guard runtime_lock(state.runtime_mutex);
    if (settings.selected != state.runtime.selected) {
      // Choices remembered under one selection do not carry over to another. When no selection was
      // recorded yet, they are kept. Blocks stay in both cases, as they belong to the service.
      if (!state.runtime.selected.is_null()) state.runtime.affinity.clear();
      state.runtime.selected = settings.selected;
      PendingSave save = prepare_save(state, core::now_unix_secs());
      // Written on this thread with both other locks held, which is why file_mutex has to come
      // last in the lock order.
      write_pending(state, save);
    }
  }
  std::map<std::string, SwitchingEntry> clients;
  if (const json::object* object = settings.service_switching.if_object()) {
    for (const auto& member : *object) {
      // One invalid entry empties the whole map, which leaves switching off for every client.
      auto entry = parse_switching_entry(member.value());
      if (!entry) {
        clients.clear();
        break;
      }
      clients[std::string(member.key())] = std::move(*entry);
    }
  }
  state.configuration.clients = std::move(clients);
  state.configuration.connections = settings.connections;
  state.configuration.selected = settings.selected;
}

// Names a service by what it connects with, so changing its URL or token gives a new key and an
// old block no longer applies. The runtime file holds this hash instead of the token.
std::string service_key(const GatewayConnection& connection) {
  return core::sha256_hex(text_of(connection, "id") + "\n" + text_of(connection, "baseUrl") + "\n" +
                          text_of(connection, "bearerToken") + "\n" + text_of(connection, "codexModel"));
}

// The current connection is part of the key, so the same session remembers a separate choice for
// each connection it starts from.
std::string affinity_key(std::string_view client, std::string_view current_id, std::string_view scope) {
  std::string joined;
  joined.append(client).append("\n").append(current_id).append("\n").append(scope);
  return core::sha256_hex(joined);
}

// A client without an entry counts as switched off.
bool switching_enabled(SwitchingState& state, std::string_view client) {
  std::shared_lock lock(state.configuration_mutex);
  auto found = state.configuration.clients.find(std::string(client));
  return found != state.configuration.clients.end() && found->second.enabled;
}

// Locks runtime_mutex itself; code that already holds it uses blocked_locked.
bool is_service_blocked(SwitchingState& state, const GatewayConnection& service, std::uint64_t now) {
  std::lock_guard lock(state.runtime_mutex);
  return blocked_locked(state.runtime, service, now);
}

// Candidates in list order, leaving out those tried, blocked or no longer configured. With the
// list a, b, c, starting at b yields c alone, without wrapping round to a; a start that is not
// listed yields all three. The result holds copies, usable after the locks are released.
std::vector<GatewayConnection> fallback_services(SwitchingState& state, std::string_view client,
                                                 std::string_view start_id, const std::set<std::string>& tried,
                                                 std::uint64_t now) {
  std::shared_lock configuration_lock(state.configuration_mutex);
  std::vector<GatewayConnection> out;
  auto entry = state.configuration.clients.find(std::string(client));
  if (entry == state.configuration.clients.end() || !entry->second.enabled) return out;
  const std::vector<std::string>& ids = entry->second.provider_ids;
  auto start = std::find(ids.begin(), ids.end(), start_id);
  start = start == ids.end() ? ids.begin() : start + 1;
  // Taken after the configuration lock, the same order as in sync_service_switching_state;
  // reversing it in one place could deadlock.
  std::lock_guard runtime_lock(state.runtime_mutex);
  for (auto it = start; it != ids.end(); ++it) {
    if (tried.contains(*it)) continue;
    const GatewayConnection* connection = find_connection(state.configuration, *it);
    if (connection == nullptr || blocked_locked(state.runtime, *connection, now)) continue;
    out.push_back(*connection);
  }
  return out;
}

// For codex the candidate's own model replaces whatever was requested. For claude the request is
// matched to a role, by role name or by the current connection's model for it: if opus is "m1"
// there and "m2" at the candidate, both "opus" and "m1" give "m2". No match means no fallback.
std::optional<std::string> fallback_model(std::string_view client, std::string_view requested,
                                          const GatewayConnection& current, const GatewayConnection& candidate) {
  if (client == "codex") {
    std::string model = text_of(candidate, "codexModel");
    if (model.empty()) return std::nullopt;
    return model;
  }
  const json::value* current_roles = current.fields.if_contains("claudeModels");
  const json::value* candidate_roles = candidate.fields.if_contains("claudeModels");
  for (std::string_view role : kClaudeRoles) {
    auto current_model = core::as_string(core::member(current_roles, role));
    const bool matches = requested == role || (current_model && !current_model->empty() && *current_model == requested);
    if (!matches) continue;
    auto model = core::as_string(core::member(candidate_roles, role));
    // The first matching role is final. If "m1" serves both opus and sonnet, a candidate without
    // an opus model is refused even if it has one for sonnet.
    if (!model || model->empty()) return std::nullopt;
    return std::string(*model);
  }
  return std::nullopt;
}

// Reads the header as plain seconds; a missing value or the date form gives kDefaultBlock.
std::uint64_t retry_after_seconds(const HeaderList& headers) {
  std::uint64_t seconds = kDefaultBlock;
  if (const std::string* value = headers.find("retry-after")) {
    // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits, so stoull
    // cannot throw for overflow.
    const bool digits = !value->empty() && value->size() <= 19 &&
                        std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) seconds = std::stoull(*value);
  }
  // A value of 0 becomes 1, so that a block lasts at least a second.
  return std::clamp<std::uint64_t>(seconds, 1, kLongestBlock);
}

// Service and headers are references and must outlive the coroutine; the callers here await it at
// once. A new block replaces an earlier one, even if it ends sooner.
net::Awaitable<void> block_until_retry_after(std::shared_ptr<SwitchingState> state, const GatewayConnection& service,
                                             const HeaderList& headers) {
  const std::uint64_t now = core::now_unix_secs();
  const std::uint64_t until = now + retry_after_seconds(headers);
  PendingSave save;
  {
    std::lock_guard lock(state->runtime_mutex);
    state->runtime.blocked[service_key(service)] = until;
    save = prepare_save(*state, now);
  }
  // The lock's scope has closed before this wait, since the coroutine must not suspend while
  // holding the mutex.
  co_await write_on_pool(std::move(state), std::move(save));
}

// True means keep. Elements that are not strings cannot name a removed provider and are kept.
bool provider_id_not_removed(const json::value& element, const std::vector<std::string>& removed) {
  return !element.is_string() || std::find(removed.begin(), removed.end(), element.get_string()) == removed.end();
}

bool connection_not_removed(const GatewayConnection& connection, const std::vector<std::string>& removed) {
  return std::find(removed.begin(), removed.end(), text_of(connection, "id")) == removed.end();
}

std::unique_ptr<AnswerBody> watch_switched_stream(std::unique_ptr<AnswerBody> body, const HeaderList& answer_headers,
                                                  std::shared_ptr<SwitchingState> state, GatewayConnection service,
                                                  std::shared_ptr<SubscriptionAccess> access) {
  if (!body) return body;
  return std::make_unique<SwitchedStreamWatch>(std::move(body), answer_headers, std::move(state), std::move(service),
                                               std::move(access));
}

// One try at one connection, without switching. Subscription access handles it when present;
// otherwise it is served directly.
net::Awaitable<GatewayAnswer> route_one_attempt(GatewayRequest request, ContextSnapshot context) {
  std::shared_ptr<SubscriptionAccess> access = context->seams ? context->seams->subscriptions : nullptr;
  if (access) co_return co_await access->route_subscription_request(std::move(request), std::move(context));
  co_return co_await serve_gateway_request(std::move(request), std::move(context));
}

// Requests that cannot be switched pass through in a single attempt with their body unread. The
// others are read into memory first, because each attempt needs the same bytes again.
net::Awaitable<GatewayAnswer> switch_service_request(GatewayRequest request, ContextSnapshot context) {
  if (request.origin) co_return co_await route_one_attempt(std::move(request), std::move(context));
  const bool claude = request.route.claude_route();
  const std::string client = claude ? "claude" : "codex";
  // Refusals speak the client's own protocol.
  const std::string_view label = claude ? protocol::kAnthropicMessagesName : protocol::kResponsesName;
  std::shared_ptr<SwitchingState> state = context->switching;
  std::optional<GatewayConnection> current = claude ? context->claude_connection : context->codex_connection;
  // A connection fixed by the route takes precedence over the client's configured one.
  if (request.route.connection) current = request.route.connection;
  const bool enabled = state && switching_enabled(*state, client);

  if (request.headers.contains("upgrade")) {
    if (enabled) co_return gateway_error_response(426, label, msg::kSwitchingNeedsHttp);
    co_return co_await route_one_attempt(std::move(request), std::move(context));
  }
  const std::string& path = request.route.road_path;
  const bool switchable_path = path.ends_with("/responses") || path.ends_with("/messages") || path.ends_with("/compact");
  if (request.method != "POST" || !switchable_path || !current || !enabled) {
    co_return co_await route_one_attempt(std::move(request), std::move(context));
  }

  std::string bytes;
  if (request.body) {
    auto read = co_await request.body->read_all(kRequestBodyCap);
    if (!read) co_return gateway_error_response(413, label, msg::kRequestTooLarge);
    bytes = std::move(*read);
  }
  // A body that is not JSON is no error here: it is treated as null for the lookups below, and its
  // bytes are still sent on as they came.
  const json::value parsed = core::parse_json(bytes).value_or(nullptr);
  // Identifies the session whose choice is remembered, with metadata.user_id as the second source.
  // If both are empty, no affinity is read or stored.
  std::string scope = request_session_key(request.headers, parsed, !claude).value_or("");
  if (scope.empty()) {
    if (auto user = core::as_string(core::at_path(parsed, {"metadata", "user_id"}))) scope = *user;
  }
  const std::string requested_model = core::json_str(parsed, "model");
  const std::shared_ptr<SubscriptionAccess> access = context->seams ? context->seams->subscriptions : nullptr;

  SwitchingEntry entry_at_start;
  {
    std::shared_lock lock(state->configuration_mutex);
    if (auto found = state->configuration.clients.find(client); found != state->configuration.clients.end()) {
      entry_at_start = found->second;
    }
  }
  // False once the client's entry has been changed or removed since the request began. The refusal
  // is then returned instead of switching by an outdated list.
  auto entry_unchanged = [&] {
    std::shared_lock lock(state->configuration_mutex);
    auto found = state->configuration.clients.find(client);
    return found != state->configuration.clients.end() && found->second == entry_at_start;
  };

  const std::string current_id = text_of(*current, "id");
  GatewayConnection active = *current;
  const std::string key = scope.empty() ? std::string() : affinity_key(client, current_id, scope);
  if (!scope.empty()) {
    std::optional<SwitchingAffinity> remembered;
    {
      // Copied out and unlocked before the configuration lock is taken below, as taking it with
      // this one held would reverse the lock order.
      std::lock_guard lock(state->runtime_mutex);
      if (auto found = state->runtime.affinity.find(key); found != state->runtime.affinity.end()) {
        remembered = found->second;
      }
    }
    const std::uint64_t now = core::now_unix_secs();
    // Expired entries stay in memory until the next save prunes them, so the age is checked here
    // too. Testing now <= at first avoids the unsigned wrap.
    if (remembered && (now <= remembered->at || now - remembered->at < kAffinityLifetime)) {
      std::shared_lock lock(state->configuration_mutex);
      // A remembered service is used only while it is still listed and configured; otherwise the
      // request starts at the current connection.
      const bool listed = std::ranges::find(entry_at_start.provider_ids, remembered->provider) !=
                          entry_at_start.provider_ids.end();
      const GatewayConnection* connection = find_connection(state->configuration, remembered->provider);
      if (listed && connection != nullptr) active = *connection;
    }
  }

  std::set<std::string> tried;
  // The latest refusal, kept so the client gets the upstream's own answer when no other service is
  // left. Its text is in held_body.
  std::optional<GatewayAnswer> held;
  std::string held_body;
  auto give_held = [&]() { return copy_held(*held, held_body); };

  const std::string active_account = text_of(active, "subscriptionAccountId");
  // An account known to be used up is blocked without sending anything. The empty header list has
  // no retry-after, so the default duration applies.
  if (!active_account.empty() && access && co_await access->all_accounts_exhausted(active_account)) {
    co_await block_until_retry_after(state, active, HeaderList{});
  }
  // Ends because each round adds an id to `tried`, which next_fallback leaves out. The check
  // repeats as another request may block the new choice in the meantime.
  while (is_service_blocked(*state, active, core::now_unix_secs())) {
    tried.insert(text_of(active, "id"));
    auto next = next_fallback(*state, client, text_of(active, "id"), tried, requested_model, *current);
    if (!next) co_return gateway_error_response(429, label, msg::kNoFallbackService);
    active = std::move(next->first);
  }

  while (true) {
    const std::string active_id = text_of(active, "id");
    tried.insert(active_id);
    std::optional<std::string> override_model;
    if (active_id != current_id) {
      // The current connection gets the requested model untouched. A service from next_fallback
      // has already passed this lookup; one taken from the affinity has not and can fail here.
      override_model = fallback_model(client, requested_model, *current, active);
      if (!override_model) {
        if (held) co_return give_held();
        co_return gateway_error_response(400, label, msg::kFallbackModelMissing);
      }
    }
    GatewayRequest attempt;
    attempt.method = request.method;
    attempt.target = request.target;
    attempt.headers = request.headers;
    attempt.body = std::make_shared<BufferedRequestBody>(bytes);
    attempt.lease = request.lease;
    attempt.evidence = request.evidence;
    attempt.origin = request.origin;
    attempt.route = request.route;
    ContextSnapshot attempt_context = context;
    if (active_id != current_id) {
      attempt.route.connection = active;
      // The context is shared, so the model is set on a copy and other holders keep seeing the
      // original.
      auto changed = std::make_shared<GatewayContext>(*context);
      changed->service_switch_model = override_model;
      attempt_context = std::move(changed);
    }
    GatewayAnswer answer = co_await route_one_attempt(std::move(attempt), std::move(attempt_context));

    // Asked again because settings may have changed while the upstream was answering. A /compact
    // request may start on a remembered service but is not resent after a refusal.
    if (is_refusal_to_test(answer.status) && switching_enabled(*state, client) && !path.ends_with("/compact")) {
      auto body = co_await read_answer_body(answer, kRefusalBodyCap);
      if (!body) co_return gateway_error_response(answer.status, label, msg::kUpstreamRefusalUnreadable);
      const std::string account = text_of(active, "subscriptionAccountId");
      bool exhausted = false;
      // With a subscription account the state of its accounts decides; otherwise the status and
      // body text do. Without subscription access neither counts as exhausted.
      if (!account.empty()) {
        exhausted = access && co_await access->all_accounts_exhausted(account);
      } else {
        exhausted = access && access->is_quota_exhausted(answer.status, *body);
      }
      held_body = std::move(*body);
      held = rebuilt_answer(answer, std::string());
      if (exhausted && switching_enabled(*state, client) && entry_unchanged()) {
        co_await block_until_retry_after(state, active, held->headers);
        // With the list a, b, c and all of them exhausted, a leads to b and b to c; nothing
        // follows c, so the client receives c's refusal.
        auto next = next_fallback(*state, client, active_id, tried, requested_model, *current);
        if (!next) co_return give_held();
        active = std::move(next->first);
        continue;
      }
      co_return give_held();
    }
    if (answer.status < 200 || answer.status > 299) co_return answer;

    if (!scope.empty()) {
      std::optional<SwitchingAffinity> previous;
      PendingSave save;
      {
        std::lock_guard lock(state->runtime_mutex);
        if (auto found = state->runtime.affinity.find(key); found != state->runtime.affinity.end()) {
          previous = found->second;
        }
        const std::uint64_t now = core::now_unix_secs();
        // Each success renews the time, so the lifetime runs from the last successful answer. The
        // old entry was read first because the notice below compares with it.
        state->runtime.affinity[key] = SwitchingAffinity{active_id, now};
        save = prepare_save(*state, now);
      }
      co_await write_on_pool(state, std::move(save));
      // Announces a switch once: the first answer from b adds a notice, the next one from b does
      // not, and neither does a return to the current connection.
      if (active_id != current_id && (!previous || previous->provider != active_id) && access) {
        access->add_notice(std::string(msg::kSwitchedNoticePrefix) + text_of(active, "displayName"));
      }
    }
    answer.body = watch_switched_stream(std::move(answer.body), answer.headers, state, active, access);
    co_return answer;
  }
}

}  // namespace qv::gateway
