/*
 * Routes a gateway request over the accounts of a subscription connection, moving on to another
 * account when one refuses for a reason tied to itself. The body is read into memory once, so that
 * each attempt can send it again, and the last refusal is held in case no account is left. What an
 * attempt teaches goes into the shared RoutingState under its mutex: failures, unsupported models,
 * the current account and the response ids seen. A successful answer keeps its account's lease
 * inside a ResponseWatcher while the body streams. GatewaySubscriptions offers this route and the
 * account lookups to the gateway.
 */
#include "accounts/subscription_route.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "accounts/account_connection.hpp"
#include "accounts/accounts_view.hpp"
#include "accounts/credentials.hpp"
#include "accounts/messages.hpp"
#include "accounts/platform_quotas.hpp"
#include "accounts/quota_bookkeeping.hpp"
#include "accounts/routing_state.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/account_kind.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/settings.hpp"
#include "gateway/answer_watch.hpp"
#include "gateway/body_decoding.hpp"
#include "gateway/error_response.hpp"
#include "gateway/messages.hpp"
#include "gateway/session_key.hpp"
#include "gateway/upstream_road.hpp"
#include "net/blocking_pool.hpp"
#include "protocol/protocol.hpp"

namespace qv::accounts {

namespace json = boost::json;
using gateway::GatewayAnswer;
using gateway::GatewayConnection;
using gateway::GatewayRequest;
using gateway::HeaderList;

namespace {

// Values of error.code that blame the model rather than the account; they are compared exactly,
// case included.
constexpr std::string_view kModelCodes[] = {"model_not_found", "model_not_supported", "unsupported_model"};

// Statuses whose cause may lie with the account, so the body is read before deciding whether to
// try another. Others, such as 500, go to the client without a retry.
bool is_account_refusal(unsigned status) {
  return status == 400 || status == 401 || status == 403 || status == 404 || status == 429;
}

net::HttpHeaders http_headers_of(const HeaderList& headers) {
  net::HttpHeaders out;
  for (const auto& field : headers) out.emplace_back(field.name, field.value);
  return out;
}

// Status and headers are copied while the body becomes a fresh string body, because an answer's
// own body is a stream that is used up by reading.
GatewayAnswer rebuilt_answer(const GatewayAnswer& answer, std::string body) {
  GatewayAnswer out;
  out.status = answer.status;
  out.headers = answer.headers;
  out.body = std::make_unique<gateway::StringAnswerBody>(std::move(body));
  return out;
}

// A held answer handed out while a copy stays for a later return.
struct HeldAnswer {
  GatewayAnswer head;  // without body
  std::string body;
  GatewayAnswer give() const { return rebuilt_answer(head, body); }
};

// Expects the body's text to have been read already; the spent stream is dropped and the text kept
// beside the head.
HeldAnswer hold(GatewayAnswer answer, std::string body) {
  answer.body.reset();
  return HeldAnswer{std::move(answer), std::move(body)};
}

// The row of the account in the accounts view, when it is there.
const json::object* view_row(const json::value& view, std::string_view account_id) {
  // The result points into the view, so it is valid only while the view lives and stays unchanged.
  // A missing list or an unknown id gives null.
  const json::array* rows = core::as_array(core::member(view, "accounts"));
  if (rows == nullptr) return nullptr;
  for (const json::value& row : *rows) {
    auto id = core::as_string(core::member(row, "id"));
    if (id && *id == account_id) return row.if_object();
  }
  return nullptr;
}

// Notes which account served the connection and tells the user when that is a change. The label
// comes from the view: an account without a row gets the general label, a row without a label an
// empty one.
void record_success(RoutingShared& shared, const json::value& view, const std::string& connection_account,
                    const std::string& chosen) {
  const json::object* row = view_row(view, chosen);
  std::string label(msg::kOtherAccountLabel);
  if (row != nullptr) label = core::as_string(row->if_contains("label")).value_or("");
  const std::string platform = account_platform(chosen);
  std::optional<std::string> previous;
  {
    // This scope closes before the notice is pushed, because push_routing_notice locks the same
    // mutex.
    std::lock_guard lock(shared.state_mutex);
    shared.state.currentAccount[connection_account] = chosen;
    if (auto found = shared.state.lastAccountByPlatform.find(platform); found != shared.state.lastAccountByPlatform.end()) {
      previous = found->second;
    }
    shared.state.lastAccountByPlatform[platform] = chosen;
  }
  // With no earlier account on the platform, a notice appears only if the chosen one is not the
  // connection's own. With A before and B now, it appears even when B is the connection's own
  // account; with B before and B now, it does not.
  if (previous != chosen && (previous || chosen != connection_account)) {
    push_routing_notice(shared, std::string(msg::kAccountSwitchedPrefix) + label);
  }
}

// Passes the answer through unchanged while it looks for response ids and quota
// errors; holds the account's lease until the body ends or is dropped.
class ResponseWatcher final : public gateway::AnswerBody {
 public:
  ResponseWatcher(std::unique_ptr<gateway::AnswerBody> inner, AccountLease lease, std::shared_ptr<RoutingShared> shared,
                  bool event_stream)
      : inner_(std::move(inner)), lease_(std::move(lease)), shared_(std::move(shared)), watch_(event_stream) {}

  // An error and the end of the body both release the lease at once, without waiting for the
  // client to drop the answer. Other chunks are looked at first and then handed on untouched.
  net::Awaitable<gateway::BodyChunk> next() override {
    gateway::BodyChunk chunk = co_await inner_->next();
    if (!chunk || !*chunk) {
      lease_.release();
      co_return chunk;
    }
    observe(**chunk);
    co_return chunk;
  }

 private:
  void observe(const std::string& bytes) {
    // The watch hands over the texts it finds in the bytes, and each is recorded under the account
    // that holds the lease.
    watch_.take(bytes, [&](std::string_view text) { record_response_affinity(*shared_, lease_.account_id(), text); });
  }

  std::unique_ptr<gateway::AnswerBody> inner_;
  AccountLease lease_;
  std::shared_ptr<RoutingShared> shared_;
  gateway::AnswerWatch watch_;
};

// Adapts the account functions to the interface that the gateway calls, holding the stores by
// shared pointer so that they outlive every call made through it.
class GatewaySubscriptions final : public gateway::SubscriptionAccess {
 public:
  explicit GatewaySubscriptions(std::shared_ptr<SubscriptionStores> stores) : stores_(std::move(stores)) {}

  net::Awaitable<GatewayAnswer> route_subscription_request(GatewayRequest request,
                                                           gateway::ContextSnapshot context) override {
    co_return co_await accounts::route_subscription_request(stores_, std::move(request), std::move(context));
  }
  net::Awaitable<std::expected<std::string, std::string>> access_token(std::string account_id) override {
    co_return co_await subscription_access_token(*stores_, std::move(account_id));
  }
  net::Awaitable<std::expected<std::string, std::string>> upstream_base(std::string account_id) override {
    co_return co_await subscription_upstream_base(*stores_, std::move(account_id));
  }
  net::Awaitable<std::expected<HeaderList, std::string>> request_headers(std::string account_id,
                                                                         std::string token) override {
    auto headers = co_await subscription_request_headers(*stores_, std::move(account_id), std::move(token));
    if (!headers) co_return std::unexpected(headers.error());
    HeaderList out;
    for (auto& [name, value] : *headers) out.add(name, value);
    co_return out;
  }
  net::Awaitable<bool> all_accounts_exhausted(std::string account_id) override {
    // Takes a new snapshot for each question, so the answer reflects failures recorded since the
    // request began.
    const json::value view(co_await subscription_accounts_snapshot(*stores_));
    co_return accounts::all_accounts_exhausted(*stores_->routing, account_id, view);
  }
  bool is_quota_exhausted(unsigned status, std::string_view body) const override {
    return accounts::is_quota_exhausted(static_cast<std::uint16_t>(status), body);
  }
  void add_notice(std::string message) override { push_routing_notice(*stores_->routing, std::move(message)); }
  net::Awaitable<std::expected<json::value, std::string>> cursor_server_config(std::string,
                                                                               std::string token) override {
    co_return co_await stores_->signins->cursor_server_config(*stores_, token);
  }
  net::Awaitable<std::expected<json::value, std::string>> cursor_available_models(std::string account_id) override {
    co_return co_await stores_->signins->cursor_available_models(*stores_, account_id);
  }
  net::Awaitable<std::expected<json::object, std::string>> cursor_model_list(std::string account_id) override {
    co_return co_await stores_->signins->cursor_model_list(*stores_, account_id);
  }
  bool cursor_test_mode() const override { return stores_->cursor.test_endpoint; }

 private:
  std::shared_ptr<SubscriptionStores> stores_;
};

}  // namespace

// Numbers and stores the notice under one lock, so the numbers rise in list order. Beyond
// kNoticesKept the oldest go first, and their numbers are not used again.
void push_routing_notice(RoutingShared& shared, std::string message) {
  std::lock_guard lock(shared.state_mutex);
  RoutingState& state = shared.state;
  ++state.noticeCounter;
  state.notices.push_back(Notice{state.noticeCounter, std::move(message)});
  while (state.notices.size() > kNoticesKept) state.notices.erase(state.notices.begin());
}

void record_response_affinity(RoutingShared& shared, const std::string& account_id, std::string_view text) {
  record_response_affinity_at(shared, account_id, text, core::now_unix_secs());
}

// Learns two things from one JSON text: which account made a response, and whether the account ran
// out of quota. The id is taken from {"response":{"id":"r1"}} or from
// {"object":"response","id":"r1"}; text that is not JSON is ignored. The caller gives the time, so
// entries can be stamped with a chosen moment.
void record_response_affinity_at(RoutingShared& shared, const std::string& account_id, std::string_view text,
                                 std::uint64_t now) {
  auto parsed = core::parse_json(text);
  if (!parsed) return;
  std::string id;
  if (auto nested = core::as_string(core::at_path(*parsed, {"response", "id"}))) {
    id = *nested;
  } else if (core::json_str(*parsed, "object") == "response") {
    id = core::json_str(*parsed, "id");
  }
  // The size limit keeps an upstream from filling the map with huge keys. The "response:" part of
  // the key matches the one that route_subscription_request builds from previous_response_id.
  if (!id.empty() && id.size() <= kLongestResponseId) {
    std::lock_guard lock(shared.state_mutex);
    shared.state.affinity[account_platform(account_id) + ":response:" + id] = AccountAffinity{account_id, now};
  }
  // A quota error can arrive inside a stream that began with a success status, so it is recorded
  // as if the answer had been a 429.
  if (is_quota_exhausted(429, text)) (void)mark_account_failure_at(shared, account_id, 429, {}, text, now);
}

// Requests without a subscription account go to serve_gateway_request unchanged in route. For the
// rest, each pass of the loop leases one account, builds its connection and sends the buffered
// request; a pass ends in an answer for the client or in a held refusal and the next account.
net::Awaitable<GatewayAnswer> route_subscription_request(std::shared_ptr<SubscriptionStores> stores,
                                                         GatewayRequest request, gateway::ContextSnapshot context) {
  // Upgrade requests leave before the body is decoded or buffered, since an upgraded connection is
  // not one body that could be sent again.
  if (request.headers.contains("upgrade")) {
    co_return co_await gateway::serve_gateway_request(std::move(request), std::move(context));
  }
  const bool messages = request.route.claude_route();
  // Every refusal speaks the client's own protocol.
  const std::string_view label = messages ? protocol::kAnthropicMessagesName : protocol::kResponsesName;
  auto decoded = co_await gateway::decode_request_body(std::move(request));
  if (!decoded) co_return gateway::gateway_error_response(decoded.error().status, label, decoded.error().message);
  request = std::move(*decoded);

  // The route's own connection wins over the context's default for the protocol. Without either,
  // the account id below is empty and the request leaves early, so the later code may dereference
  // route_connection.
  std::optional<GatewayConnection> route_connection = request.route.connection;
  if (!route_connection) route_connection = messages ? context->claude_connection : context->codex_connection;
  const std::string connection_account =
      route_connection ? core::json_str(route_connection->fields, "subscriptionAccountId") : std::string();
  if (connection_account.empty()) {
    co_return co_await gateway::serve_gateway_request(std::move(request), std::move(context));
  }

  std::string bytes;
  if (request.body) {
    auto read = co_await request.body->read_all(gateway::kRequestBodyCap);
    if (!read) co_return gateway::gateway_error_response(413, label, gateway::msg::kRequestTooLarge);
    bytes = std::move(*read);
  }
  // A body that is not JSON becomes null: the lookups below then find nothing, and the bytes are
  // still forwarded as they came.
  const json::value parsed = core::parse_json(bytes).value_or(nullptr);

  // Picks what ties requests of one conversation together, from the most direct sign to the
  // weakest; the key stays empty when none is present. A previous_response_id of "r1" gives
  // "response:r1".
  std::string key;
  if (auto session = gateway::request_session_key(request.headers, parsed, !messages)) {
    key = *session;
  } else if (auto user = core::as_string(core::at_path(parsed, {"metadata", "user_id"}))) {
    key = *user;
  } else if (auto previous = core::as_string(core::member(parsed, "previous_response_id"))) {
    key = "response:" + std::string(*previous);
  }
  // The client id keeps equal keys of different clients apart: client "c" with key "response:r1"
  // gives "c:response:r1".
  const std::string scope = request.origin ? request.origin->client_id + ":" + key : key;

  // The model is needed for choosing an account and for remembering a refusal. A service switch
  // overrides the request; after that a Claude route resolves the named model through the alias
  // map, and other routes fall back to the connection's codexModel.
  std::string model;
  if (context->service_switch_model) {
    model = *context->service_switch_model;
  } else if (messages) {
    model = core::json_str(parsed, "model");
    if (context->seams && context->seams->resolve_desktop_model_alias) {
      // The alias map is read from the data folder on every request: on the pool, not here.
      std::function<std::string()> resolve = [&] {
        return context->seams->resolve_desktop_model_alias(context->data_folder, *route_connection, model,
                                                           request.route.desktop_entry);
      };
      auto resolving = net::await_blocking(std::move(resolve));
      model = co_await std::move(resolving);
    }
  } else if (auto named = core::as_string(core::member(parsed, "model"))) {
    model = *named;
  } else {
    model = core::json_str(route_connection->fields, "codexModel");
  }

  (void)start_background_quota_refresh(stores, account_platform(connection_account),
                                       co_await boost::asio::this_coro::executor, core::now_unix_secs());

  // One view serves every pass of the loop; what changes between passes reaches the selection
  // through the shared routing state and the tried set.
  const json::value view(co_await subscription_accounts_snapshot(*stores));
  std::set<std::string> tried;
  std::optional<HeldAnswer> held;
  const std::shared_ptr<RoutingShared>& shared = stores->routing;

  while (true) {
    SelectionRequest selection{connection_account, &view, scope, model, tried};
    auto lease = select_subscription_account(shared, selection);
    if (!lease) {
      // A real refusal says more than a general 503, so the latest one held is given once no
      // further account can be leased.
      if (held) co_return held->give();
      co_return gateway::gateway_error_response(503, label, lease.error());
    }
    const std::string chosen = lease->account_id();
    // Entered before the first step that can fail, so every later selection knows of this account.
    tried.insert(chosen);

    auto built = co_await subscription_connection(*stores, chosen);
    if (!built) co_return gateway::gateway_error_response(401, label, built.error());
    // The account supplies the connection, but the model settings stay those of the connection
    // that the client's route uses.
    built->codex_model = core::json_str(route_connection->fields, "codexModel");
    const json::value* roles = route_connection->fields.if_contains("claudeModels");
    built->claude_models = roles != nullptr ? *roles : json::value(nullptr);
    GatewayConnection connection{core::serialize_provider(*built), built->official, built->oauth};

    // Only success or failure counts here; the token itself is not put into the attempt.
    auto token = co_await subscription_access_token(*stores, chosen);
    if (!token) {
      // The first view predates the failed token call, which may have changed the account's
      // status. A signed-out account is marked and passed over, while any other token failure ends
      // the request with 503.
      const json::value fresh(co_await subscription_accounts_snapshot(*stores));
      const json::object* row = view_row(fresh, chosen);
      if (row != nullptr && core::as_string(row->if_contains("status")).value_or("") == "signed-out") {
        (void)mark_account_failure(*shared, chosen, 401, {}, "");
        GatewayAnswer refusal = gateway::gateway_error_response(401, label, token.error());
        // The refusal made here is turned into held form the same way as an upstream one, so it
        // can be given later if no other account answers.
        auto body = co_await gateway::read_answer_body(refusal, kRefusalBodyCap);
        held = hold(std::move(refusal), body.value_or(std::string()));
        lease->release();
        continue;
      }
      co_return gateway::gateway_error_response(503, label, token.error());
    }

    // Built anew for each pass, with its own body over the buffered bytes, because serving
    // consumes the attempt. The original request and the context are copied from, not moved, so
    // they are still whole for the next account.
    GatewayRequest attempt;
    attempt.method = request.method;
    attempt.target = request.target;
    attempt.headers = request.headers;
    attempt.body = std::make_shared<gateway::BufferedRequestBody>(bytes);
    attempt.lease = request.lease;
    attempt.evidence = request.evidence;
    attempt.origin = request.origin;
    attempt.route = request.route;
    attempt.route.connection = std::move(connection);
    GatewayAnswer answer = co_await gateway::serve_gateway_request(std::move(attempt), context);

    if (is_account_refusal(answer.status)) {
      auto body = co_await gateway::read_answer_body(answer, kRefusalBodyCap);
      // When the refusal's body cannot be read within the cap, its status is kept with a general
      // message, and neither a failure nor a model is recorded.
      if (!body) co_return gateway::gateway_error_response(answer.status, label, msg::kSubscriptionRefused);
      const bool cooled = mark_account_failure(*shared, chosen, static_cast<std::uint16_t>(answer.status),
                                               http_headers_of(answer.headers), *body);
      bool model_marked = false;
      // The model codes are checked only when the failure did not cool the account down, so one
      // refusal is never recorded both ways.
      if (!cooled) {
        const json::value refusal = core::parse_json(*body).value_or(nullptr);
        const std::string code = core::json_str(core::member_or_null(refusal, "error"), "code");
        if (std::ranges::find(kModelCodes, code) != std::end(kModelCodes)) {
          std::lock_guard lock(shared->state_mutex);
          // The mark is on the pair, so the account stays available for other models.
          shared->state.unsupportedModels.insert({chosen, model});
          model_marked = true;
        }
      }
      // Held before the decision, since both outcomes need it: a retry may come back to it, and
      // otherwise it is given straight away.
      held = hold(std::move(answer), std::move(*body));
      if (cooled || model_marked) {
        lease->release();
        continue;
      }
      co_return held->give();
    }
    // Other statuses that get here, such as 500, still reach the client but do not make this the
    // current account.
    if (answer.status >= 200 && answer.status <= 299) record_success(*shared, view, connection_account, chosen);
    if (answer.body) {
      // The lease moves into the watcher, so the account counts as in use for as long as the body
      // streams, beyond this function's return. An answer without a body gives the lease up here.
      answer.body = std::make_unique<ResponseWatcher>(std::move(answer.body), std::move(*lease), shared,
                                                      gateway::is_event_stream_answer(answer.headers));
    }
    co_return answer;
  }
}

std::shared_ptr<gateway::SubscriptionAccess> make_gateway_subscriptions(std::shared_ptr<SubscriptionStores> stores) {
  return std::make_shared<GatewaySubscriptions>(std::move(stores));
}

}  // namespace qv::accounts
