/*
 * Runs the browser sign-in from opening a loopback port to storing the account.
 * start_chatgpt_oauth_login builds the flow record, its authorization URL, server and timer;
 * serve_callback hands the browser's query to handle_oauth_callback, which exchanges the code, has
 * the ID token checked and saves the account. The flow's status, read and written under the vault
 * lock, settles races: a callback moves it from waiting to exchanging, then to complete or failed,
 * while the time-out acts only on waiting. The lock is dropped during the network calls, so id and
 * status are compared again before anything is stored.
 */
#include "accounts/oauth_login.hpp"

#include <chrono>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "accounts/credentials.hpp"
#include "accounts/messages.hpp"
#include "accounts/oauth_id_token.hpp"
#include "accounts/routing_state.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/token_endpoint.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/json_access.hpp"
#include "core/random_id.hpp"
#include "core/url_helper.hpp"
#include "net/blocking_pool.hpp"
#include "net/loopback_listener.hpp"

#include <openssl/sha.h>

namespace qv::accounts {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kAuthorizePath = "/api/accounts/authorize";
constexpr std::string_view kCallbackPath = "/auth/callback";
// Sent when the sign-in is for no stored account; the callback must then bring a real client id,
// and this one counts as none.
constexpr std::string_view kPlaceholderClientId = "dynamic_agent_client";
constexpr std::string_view kAgentName = "Qel Vask";
constexpr std::string_view kScopes = "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
constexpr std::string_view kAuthClaim = "https://api.openai.com/auth";
constexpr std::size_t kFlowIdBytes = 18;
constexpr std::size_t kStateBytes = 24;
constexpr std::size_t kNonceBytes = 24;
constexpr std::size_t kVerifierBytes = 48;
constexpr std::size_t kAccountIdBytes = 18;
// Room for a query just over the cap, so that it reaches the handler and is
// refused in the program's own words.
constexpr std::uint32_t kCallbackHeadLimit = 64 * 1024;
constexpr std::chrono::seconds kRequestHeadTimeout{30};
// A browser opens a few connections to the callback; more wait in the listen queue.
constexpr std::size_t kCallbackConnectionCap = 8;

using Saved = std::expected<void, std::string>;

// Callers pass lvalues only: g++ 12 destroys the temporaries of a co_await
// expression twice.
net::Awaitable<Saved> save_vault_off_thread(const SubscriptionStores& stores, const Vault& vault) {
  std::filesystem::path path = stores.vault_path;
  // The blocking pool works on its own copy while this coroutine is suspended. Every caller here
  // holds the vault lock across the wait, so saves do not overtake one another.
  Vault copy = vault;
  auto saving = net::await_blocking<Saved>([path, copy] { return save_vault(path, copy); });
  co_return co_await std::move(saving);
}

std::string base64url(std::string_view bytes) {
  std::string text = core::encode_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

// The S256 form of PKCE: 32 digest bytes give 44 Base64 characters, of which the trailing = is
// dropped, leaving 43.
std::string code_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string failure_page(std::string_view message) {
  return std::string(msg::kFailurePageBefore) + escape_html(message) + std::string(msg::kFailurePageAfter);
}

// serve_callback sends this text unescaped as HTML, so pass only fixed messages, never request
// data.
CallbackAnswer bare(std::string_view text) { return CallbackAnswer{400, std::string(text)}; }

}  // namespace

// The loopback server of one sign-in and its time-out. It stops when the flow's
// cancel signal fires or when the flow record that owns it is dropped. The
// time-out runs on a loop of its own: the caller's loop may end long before the
// 600 s do, and must not be kept waiting for them.
class CallbackServer {
 public:
  // The wait starts counting here, not in start_timer. timer_io_ must stay declared before timer_,
  // which is built on it and destroyed first.
  explicit CallbackServer(std::unique_ptr<net::LoopbackListener> listener)
      : listener_(std::move(listener)), timer_(timer_io_, std::chrono::seconds(kLoginWaitSecs)) {}
  ~CallbackServer() {
    shutdown();
    // run() returns once the timer task has ended, so the join keeps that task from using timer_
    // after the members are destroyed.
    if (timer_thread_.joinable()) timer_thread_.join();
  }
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  template <typename Task>
  void start_timer(Task task) {
    // Spawned before the thread starts, since run() on a loop without work returns at once. Call
    // start_timer once only: assigning over a joinable thread ends the program.
    asio::co_spawn(timer_io_, task(timer_), asio::detached);
    timer_thread_ = std::thread([this] { timer_io_.run(); });
  }

  void shutdown() {
    listener_->close();
    // The timer must not be touched from two threads at once, so the cancel is posted to the loop
    // that uses it. The cancel signal and the destructor may both come here, so these steps must
    // bear repeating.
    asio::post(timer_io_, [this] { timer_.cancel(); });
  }

 private:
  std::unique_ptr<net::LoopbackListener> listener_;
  asio::io_context timer_io_;
  asio::steady_timer timer_;
  std::thread timer_thread_;
};

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Answers one request on one connection. The flow id is fixed when the server starts, so a late
// request to an old server cannot reach a newer sign-in.
net::Awaitable<void> serve_callback(tcp::socket socket, net::PeerOwner owner,
                                    std::weak_ptr<SubscriptionStores> weak_stores, std::string flow_id) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kCallbackHeadLimit);
  stream.expires_after(kRequestHeadTimeout);
  auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_error) co_return;
  // The 30 s limit is for reading only; the token exchange may take longer, and an expired
  // deadline would make the write below fail.
  stream.expires_never();
  const auto& request = parser.get();
  const std::string_view target(request.target().data(), request.target().size());
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string query(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));

  http::response<http::string_body> answer;
  answer.version(request.version());
  answer.keep_alive(false);
  // The owner comes first, so a connection not known to be this user's learns nothing about paths
  // and never reaches the flow.
  if (owner != net::PeerOwner::this_user) {
    // The lookup failed: the sign-in stays open for the browser's next try.
    answer.result(http::status::service_unavailable);
    answer.set(http::field::content_type, "text/plain; charset=utf-8");
    answer.body() = msg::kCallbackOwnerUnknown;
  } else if (path != kCallbackPath) {
    answer.result(http::status::not_found);
    answer.set(http::field::content_type, "text/plain; charset=utf-8");
    answer.body() = "Not Found";
  } else if (request.method() != http::verb::get) {
    answer.result(http::status::method_not_allowed);
    answer.set(http::field::allow, "GET");
  } else if (auto stores = weak_stores.lock()) {
    CallbackAnswer page = co_await handle_oauth_callback(std::move(stores), flow_id, query);
    answer.result(static_cast<unsigned>(page.status));
    answer.set(http::field::content_type, "text/html; charset=utf-8");
    answer.body() = std::move(page.body);
  } else {
    // The stores are gone, so there is no sign-in left to answer for; the connection closes
    // without a reply.
    co_return;
  }
  answer.prepare_payload();
  co_await http::async_write(stream, answer, asio::as_tuple(asio::use_awaitable));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

net::Awaitable<void> time_out_flow(std::weak_ptr<SubscriptionStores> weak_stores, std::string flow_id,
                                   asio::steady_timer& timer) {
  auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::shared_ptr<SubscriptionStores> stores = weak_stores.lock();
  // `waited` is set when the wait was cancelled, which is how a finished or replaced sign-in ends
  // this task quietly.
  if (waited || !stores) co_return;
  core::CoreLock::Hold hold = co_await stores->vault_lock.lock();
  std::optional<LoginFlow>& flow = stores->login_flow;
  // A sign-in already exchanging its code is left to handle_oauth_callback, which sets the outcome
  // itself.
  if (!flow || flow->id != flow_id || flow->status != "waiting") co_return;
  flow->status = "failed";
  flow->error = msg::kLoginTimedOut;
  // Recorded in the vault too, so that it outlives the flow record. The save is best effort: its
  // result is dropped and the failure stays known in memory.
  stores->vault.lastLoginFailure = LoginFailure{flow_id, msg::kLoginTimedOut, core::now_unix_secs()};
  (void)co_await save_vault_off_thread(*stores, stores->vault);
  flow->cancel->send();
}

std::expected<std::string, std::string> authorization_url(const SubscriptionStores& stores, const Vault& vault,
                                                          const std::optional<Account>& account,
                                                          const std::string& redirect_uri, const std::string& state,
                                                          const std::string& nonce, const std::string& challenge) {
  const std::string address = stores.auth_base + std::string(kAuthorizePath);
  auto parsed = core::parse_uri_strict(address);
  if (!parsed) return std::unexpected(parsed.error().message());
  boost::urls::url url(*parsed);
  auto params = url.params(boost::urls::encoding_opts(true));
  params.append({"client_id", account ? account->clientId : std::string(kPlaceholderClientId)});
  params.append({"ext_agent_host_id", vault.hostId});
  params.append({"response_type", "code"});
  params.append({"redirect_uri", redirect_uri});
  params.append({"resource", kPublicApiResource});
  params.append({"scope", kScopes});
  params.append({"state", state});
  params.append({"nonce", nonce});
  params.append({"code_challenge", challenge});
  params.append({"code_challenge_method", "S256"});
  if (account) {
    if (!account->idToken.empty()) params.append({"id_token_hint", account->idToken});
    if (!account->email.empty()) params.append({"login_hint", account->email});
  } else {
    params.append({"agent_name_hint", kAgentName});
  }
  return std::string(url.buffer());
}

}  // namespace

net::Awaitable<std::expected<void, std::string>> start_chatgpt_oauth_login(std::shared_ptr<SubscriptionStores> stores,
                                                                          std::string account_id) {
  // Port 0 lets the system choose a free port. Listening comes before the lock and any change, so
  // a failure leaves a running sign-in alone.
  auto listened = net::LoopbackListener::listen(0, kCallbackConnectionCap);
  if (!listened) co_return std::unexpected(std::string(msg::kCallbackStartFailed));
  std::unique_ptr<net::LoopbackListener> listener = std::move(*listened);

  core::CoreLock::Hold hold = co_await stores->vault_lock.lock();
  std::optional<Account> account;
  if (!account_id.empty()) {
    for (const Account& candidate : stores->vault.accounts) {
      if (candidate.id == account_id) account = candidate;
    }
    if (!account) co_return std::unexpected(std::string(msg::kAccountMissing));
  }
  if (stores->login_flow) stores->login_flow->cancel->send();

  stores->vault.lastLoginFailure.reset();
  if (auto saved = co_await save_vault_off_thread(*stores, stores->vault); !saved) co_return std::unexpected(saved.error());

  LoginFlow flow;
  flow.state = core::random_token(kStateBytes);
  flow.nonce = core::random_token(kNonceBytes);
  flow.verifier = core::random_token(kVerifierBytes);
  // The redirect names the port the listener really got, so it can only be built after listening;
  // handle_oauth_callback sends the same text in the exchange.
  flow.redirectUri = "http://127.0.0.1:" + std::to_string(listener->port()) + std::string(kCallbackPath);
  auto url = authorization_url(*stores, stores->vault, account, flow.redirectUri, flow.state, flow.nonce,
                               code_challenge(flow.verifier));
  if (!url) co_return std::unexpected(url.error());
  flow.authUrl = std::move(*url);
  flow.id = core::random_token(kFlowIdBytes);
  flow.status = "waiting";
  flow.account = std::move(account);

  // The server and its time-out hold the stores weakly: the stores own the flow,
  // which owns the server.
  std::weak_ptr<SubscriptionStores> weak_stores = stores;
  // Requests can arrive from here on, before the record is stored; they wait at the vault lock,
  // held until this function returns, and then find the new flow.
  listener->run([weak_stores, flow_id = flow.id](tcp::socket socket, net::PeerOwner owner) {
    return serve_callback(std::move(socket), owner, weak_stores, flow_id);
  });
  flow.server = std::make_shared<CallbackServer>(std::move(listener));
  flow.server->start_timer([weak_stores, flow_id = flow.id](asio::steady_timer& timer) {
    return time_out_flow(weak_stores, flow_id, timer);
  });
  // A weak reference, because handle_oauth_callback copies the signal: a strong one could keep the
  // server alive past its record.
  flow.cancel->watch([weak = std::weak_ptr<CallbackServer>(flow.server)] {
    if (auto server = weak.lock()) server->shutdown();
  });
  stores->login_flow = std::move(flow);
  co_return std::expected<void, std::string>{};
}

net::Awaitable<CallbackAnswer> handle_oauth_callback(std::shared_ptr<SubscriptionStores> stores, std::string flow_id,
                                                     std::string query) {
  if (query.size() > kCallbackQueryCap) co_return bare(msg::kCallbackTooLong);
  const std::string address = "http://127.0.0.1/?" + query;
  auto parsed = core::parse_uri_strict(address);
  if (!parsed) co_return bare(msg::kCallbackInvalid);
  std::map<std::string, std::string> pairs;
  for (const auto& param : parsed->params(boost::urls::encoding_opts(true))) {
    // emplace fails on a key seen before, so code=a&code=b is refused instead of one value being
    // picked silently. The flow is untouched and stays open.
    if (!pairs.emplace(param.key, param.has_value ? param.value : std::string()).second) {
      co_return bare(msg::kCallbackRepeated);
    }
  }
  auto value_of = [&pairs](const std::string& key) -> std::optional<std::string> {
    auto found = pairs.find(key);
    return found == pairs.end() ? std::nullopt : std::optional<std::string>(found->second);
  };

  LoginFlow copy;
  std::shared_ptr<CancelSignal> cancel;
  {
    core::CoreLock::Hold hold = co_await stores->vault_lock.lock();
    std::optional<LoginFlow>& flow = stores->login_flow;
    if (!flow || flow->id != flow_id || flow->status != "waiting") co_return bare(msg::kCallbackLoginOver);
    auto state = value_of("state");
    // Checked before the status changes, so a request with a wrong state leaves the sign-in
    // waiting for the real callback.
    if (!state || !same_secret(*state, flow->state)) co_return bare(msg::kCallbackMismatch);
    // Claims the flow: a second callback now finds it over, and the time-out no longer acts.
    flow->status = "exchanging";
    // Copied so the lock can go during the network calls, when the record may be replaced.
    copy.id = flow->id;
    copy.nonce = flow->nonce;
    copy.verifier = flow->verifier;
    copy.redirectUri = flow->redirectUri;
    copy.account = flow->account;
    cancel = flow->cancel;
  }

  // The first failure wins: the later steps run only while this is empty, and the end of the
  // function reports it.
  std::string failure;
  Account fresh;
  if (auto error = value_of("error")) {
    failure = *error == "access_denied" ? msg::kCallbackAccessDenied : msg::kCallbackNotAuthorized;
  }
  std::string client_id;
  if (failure.empty()) {
    auto given = value_of("client_id");
    // A client id from the callback comes first, then the stored account's; an empty one or the
    // placeholder counts as missing. A new account with neither cannot go on.
    if (given && !given->empty() && *given != kPlaceholderClientId) client_id = *given;
    else if (copy.account) client_id = copy.account->clientId;
    else failure = msg::kRegistrationIncomplete;
  }
  // Signing in again must keep the account's client id, or the match near the end would add a
  // second account instead of renewing this one.
  if (failure.empty() && copy.account && copy.account->clientId != client_id) failure = msg::kOtherAppIdentity;
  const std::string code = value_of("code").value_or("");
  if (failure.empty() && code.empty()) failure = msg::kCallbackNoCode;
  json::value answer;
  if (failure.empty()) {
    FormPairs form{{"grant_type", "authorization_code"}, {"client_id", client_id},
                   {"code", code},                       {"code_verifier", copy.verifier},
                   {"redirect_uri", copy.redirectUri},   {"resource", std::string(kPublicApiResource)}};
    auto exchanged = co_await request_token_endpoint(*stores, form);
    if (!exchanged) failure = msg::kExchangeFailedPrefix + exchanged.error();
    else answer = std::move(*exchanged);
  }
  json::object claims;
  if (failure.empty()) {
    const std::string id_token = core::json_str(answer, "id_token");
    IdTokenExpectation expected{stores->auth_base, client_id, copy.nonce};
    auto checking = check_id_token(*stores, id_token, expected);
    auto checked = co_await std::move(checking);
    if (!checked) failure = msg::kIdentityFailedPrefix + checked.error();
    else claims = std::move(*checked);
  }
  if (failure.empty()) {
    fresh.id = core::random_token(kAccountIdBytes);
    fresh.subject = core::json_str(claims, "sub");
    if (copy.account && copy.account->subject != fresh.subject) failure = msg::kOtherAccountSignedIn;
  }
  if (failure.empty()) {
    fresh.email = core::json_str(claims, "email");
    fresh.clientId = client_id;
    fresh.chatgptAccountId = core::json_str(core::member_or_null(claims, kAuthClaim), "chatgpt_account_id");
    if (auto applied = parse_token_response(fresh, answer, core::now_unix_secs()); !applied) failure = applied.error();
  }

  core::CoreLock::Hold hold = co_await stores->vault_lock.lock();
  std::optional<LoginFlow>& flow = stores->login_flow;
  // The sign-in may have been cancelled or replaced during the network calls; its tokens are then
  // dropped and nothing is saved.
  if (!flow || flow->id != flow_id || flow->status != "exchanging") co_return bare(msg::kCallbackCancelled);
  if (failure.empty()) {
    // Changes go to a copy that becomes the live vault only after the file is written, so a failed
    // save leaves the accounts in memory as they were.
    Vault updated = stores->vault;
    // Client id and subject together identify an account, whatever email it shows.
    auto same = std::ranges::find_if(updated.accounts, [&fresh](const Account& stored) {
      return stored.clientId == fresh.clientId && stored.subject == fresh.subject;
    });
    if (same != updated.accounts.end()) {
      // The stored id and label survive, so whatever refers to the account by id still finds it.
      fresh.id = same->id;
      fresh.label = same->label;
      *same = fresh;
    } else {
      // With two accounts stored, the new one is named ChatGPT-3.
      fresh.label = "ChatGPT-" + std::to_string(updated.accounts.size() + 1);
      updated.accounts.push_back(fresh);
    }
    updated.lastLoginFailure.reset();
    auto saved = co_await save_vault_off_thread(*stores, updated);
    if (saved) {
      stores->vault = std::move(updated);
      flow->status = "complete";
      flow->accountId = fresh.id;
      // Stops the server and its timer; serve_callback still has to write the page after this.
      cancel->send();
      clear_sign_in_cooldown(*stores->routing, fresh.id);
      co_return CallbackAnswer{200, std::string(msg::kSuccessPage)};
    }
    failure = saved.error();
  }
  flow->status = "failed";
  flow->error = failure;
  cancel->send();
  stores->vault.lastLoginFailure = LoginFailure{flow_id, failure, core::now_unix_secs()};
  (void)co_await save_vault_off_thread(*stores, stores->vault);
  co_return CallbackAnswer{400, failure_page(failure)};
}

}  // namespace qv::accounts
