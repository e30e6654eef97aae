/*
 * Answers model-list and chat requests for Cursor accounts by calling the account's routines
 * instead of forwarding the request. A chat turn gets the access token first, uses it to read the
 * server configuration, takes the agent address from there and checks it before the run is given
 * the token. The run's result is then turned into a status, a JSON text and a wire record. A
 * failure along the way returns its error text, except that a missing model catalogue is
 * tolerated.
 */
#include "gateway/cursor_upstream.hpp"

#include <utility>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/url_helper.hpp"
#include "gateway/messages.hpp"
#include "platform/text.hpp"
#include "protocol/cursor_run.hpp"

namespace qv::gateway {

namespace json = boost::json;

namespace {

// The character before the domain must be a dot. For "api.cursor.sh" the tail is ".cursor.sh" and
// passes; for "notcursor.sh" it is "tcursor.sh" and fails. The size test keeps substr in range and
// also rejects a bare ".cursor.sh".
bool on_cursor_domain(std::string_view host) {
  if (platform::iequals_ascii(host, kCursorDomain)) return true;
  if (host.size() <= kCursorDomain.size() + 1) return false;
  const std::string_view tail = host.substr(host.size() - kCursorDomain.size() - 1);
  return tail.front() == '.' && platform::iequals_ascii(tail.substr(1), kCursorDomain);
}

// Trailing slashes are dropped first, so a base with or without them gives the same URL.
std::string run_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + protocol::kCursorRunPath;
}

}  // namespace

// A build whose accounts folder has no Cursor routines serves no Cursor account.
net::Awaitable<std::expected<json::value, std::string>> SubscriptionAccess::cursor_server_config(std::string,
                                                                                                 std::string) {
  co_return std::unexpected(std::string(msg::kNotAvailable));
}
net::Awaitable<std::expected<json::value, std::string>> SubscriptionAccess::cursor_available_models(std::string) {
  co_return std::unexpected(std::string(msg::kNotAvailable));
}
net::Awaitable<std::expected<json::object, std::string>> SubscriptionAccess::cursor_model_list(std::string) {
  co_return std::unexpected(std::string(msg::kNotAvailable));
}

// An address that does not parse gets a different failure text from one that parses but is not
// allowed. The scheme is lowered before comparing, so "HTTPS" is accepted as well.
std::expected<void, std::string> check_cursor_agent_address(std::string_view address, bool test_mode) {
  auto url = core::parse_uri_strict(address);
  if (!url) return std::unexpected(std::string(msg::kCursorAgentAddressInvalid));
  const bool bare = !url->has_userinfo() && !url->has_query() && !url->has_fragment();
  const std::string scheme = platform::lower_ascii(url->scheme());
  const std::string host = url->host();
  const bool allowed = test_mode ? scheme == "http" && host == "127.0.0.1"
                                 : scheme == "https" && on_cursor_domain(host);
  if (!bare || !allowed) return std::unexpected(std::string(msg::kCursorAgentAddressUntrusted));
  return {};
}

std::optional<std::string> cursor_agent_address_of(const json::value& server_config) {
  const json::value& config = core::member_or_null(server_config, "agentUrlConfig");
  for (const char* key : {"agentUrl", "agentnUrl"}) {
    // A value that is not a string is skipped and the next key tried, but an empty string counts
    // as found.
    if (const json::value* address = core::member(config, key); address && address->is_string()) {
      return std::string(address->get_string());
    }
  }
  return std::nullopt;
}

net::Awaitable<std::expected<CursorAnswer, std::string>> cursor_model_list_answer(SubscriptionAccess& access,
                                                                                  std::string account_id) {
  // The awaitable is named before co_await for the compiler reason given in cursor_chat_answer.
  auto call = access.cursor_model_list(std::move(account_id));
  auto list = co_await std::move(call);
  if (!list) co_return std::unexpected(list.error());
  co_return CursorAnswer{200, core::write_json(*list), std::nullopt};
}

net::Awaitable<std::expected<CursorAnswer, std::string>> cursor_chat_answer(SubscriptionAccess& access,
                                                                            std::string account_id,
                                                                            std::string api_base, json::value body) {
  // Every call is a named awaitable first: g++ 12 destroys non-trivial
  // temporaries of a co_await expression twice.
  auto token_call = access.access_token(account_id);
  auto token = co_await std::move(token_call);
  if (!token) co_return std::unexpected(token.error());
  auto config_call = access.cursor_server_config(account_id, *token);
  auto config = co_await std::move(config_call);
  if (!config) co_return std::unexpected(config.error());
  const bool test_mode = access.cursor_test_mode();
  // In test mode the local test service stands in for every Cursor service.
  std::string address = cursor_agent_address_of(*config).value_or(test_mode ? api_base : std::string(kCursorAgentAddress));
  // This check has to stay ahead of the run: the address may come from the configuration answer,
  // and the run sends the account's token there.
  if (auto checked = check_cursor_agent_address(address, test_mode); !checked) co_return std::unexpected(checked.error());

  protocol::CursorRunInput run;
  // The token is moved away here, so nothing below may read it again.
  run.token = std::move(*token);
  run.agent_base = address;
  auto models_call = access.cursor_available_models(account_id);
  // A failed catalogue call does not end the turn; the run starts with the catalogue left at its
  // default.
  if (auto models = co_await std::move(models_call)) run.catalogue = std::move(*models);
  run.body = std::move(body);
  run.isolated = test_mode;
  auto run_call = protocol::cursor_chat_completion(std::move(run));
  auto result = co_await std::move(run_call);
  if (!result) co_return std::unexpected(result.error());

  json::value answer = std::move(result->first);
  // The run reports its status inside the answer. With "_cursor_status": 429 the status becomes
  // 429 and the member is erased, so the client never sees it. A negative or non-integer value
  // leaves 200 but is erased too. Both integer kinds are tested because the JSON library stores
  // signed and unsigned numbers separately.
  unsigned status = 200;
  if (json::object* object = answer.if_object()) {
    if (const json::value* given = object->if_contains("_cursor_status")) {
      if (given->is_uint64()) status = static_cast<unsigned>(given->get_uint64());
      if (given->is_int64() && given->get_int64() >= 0) status = static_cast<unsigned>(given->get_int64());
      object->erase("_cursor_status");
    }
  }
  CursorUpstream wire{address, run_url(address), std::move(result->second)};
  co_return CursorAnswer{status, core::write_json(answer), std::move(wire)};
}

}  // namespace qv::gateway
