/*
 * Gives the answers of the sign-in base class for a platform without an implementation of its own.
 * Account lists come back as empty snapshots, actions and lookups as a refusal that carries the
 * routine's name, and cancelling finishes at once because there is nothing to stop. None of these
 * bodies uses the stores it is given, so they take no lock and change no state. An implementation
 * overrides the routines it provides, and the others keep these answers.
 */
#include "accounts/platform_signins.hpp"

#include <boost/json/array.hpp>

#include "accounts/messages.hpp"

namespace qv::accounts {
namespace json = boost::json;

namespace {

// Builds a new object on each call, so a caller may change its copy. A null `flow` means that no
// sign-in is under way. `installed` is left out, not set to false, for platforms without a client
// to install.
json::object empty_snapshot(bool with_installed) {
  // `accounts` is present as an empty array. Given such a view, all_accounts_exhausted finds no
  // allowed account and answers false, so an unbuilt platform does not count as used up.
  json::object snapshot{{"accounts", json::array{}}, {"flow", nullptr}};
  if (with_installed) snapshot["installed"] = false;
  return snapshot;
}

}  // namespace

// The name is appended with nothing in between, so any separator has to be the end of the message
// constant.
std::string platform_not_available(std::string_view routine) {
  return std::string(msg::kPlatformNotAvailable) + std::string(routine);
}

// The snapshot routines return a plain object, not an `Answer`, so they have no way to report an
// error; an override has to express trouble inside the snapshot.
net::Awaitable<json::object> PlatformSignins::official_accounts_snapshot(SubscriptionStores&) {
  co_return empty_snapshot(true);
}
net::Awaitable<json::object> PlatformSignins::grok_accounts_snapshot(SubscriptionStores&) {
  co_return empty_snapshot(true);
}
net::Awaitable<json::object> PlatformSignins::claude_accounts_snapshot(SubscriptionStores&) {
  co_return empty_snapshot(true);
}
// Copilot and Cursor pass false: their snapshots have no `installed` key.
net::Awaitable<json::object> PlatformSignins::copilot_accounts_snapshot(SubscriptionStores&) {
  co_return empty_snapshot(false);
}
net::Awaitable<json::object> PlatformSignins::cursor_accounts_snapshot(SubscriptionStores&) {
  co_return empty_snapshot(false);
}

// The refusals below repeat their method's name as a literal, which the compiler does not compare
// with the method; renaming one means changing both.
net::Awaitable<Answer<json::value>> PlatformSignins::find_official_account(SubscriptionStores&, const std::string&) {
  co_return std::unexpected(platform_not_available("find_official_account"));
}
net::Awaitable<Answer<json::value>> PlatformSignins::refresh_official_login(SubscriptionStores&, const std::string&,
                                                                          const json::value&) {
  co_return std::unexpected(platform_not_available("refresh_official_login"));
}
net::Awaitable<Answer<json::value>> PlatformSignins::consume_official_reset_credit(SubscriptionStores&,
                                                                                 const std::string&,
                                                                                 const std::string&, json::value) {
  co_return std::unexpected(platform_not_available("consume_official_reset_credit"));
}
net::Awaitable<Answer<std::string>> PlatformSignins::cursor_access_token(SubscriptionStores&, const std::string&) {
  co_return std::unexpected(platform_not_available("cursor_access_token"));
}
net::Awaitable<Answer<json::value>> PlatformSignins::cursor_available_models(SubscriptionStores&,
                                                                           const std::string&) {
  co_return std::unexpected(platform_not_available("cursor_available_models"));
}
net::Awaitable<Answer<json::value>> PlatformSignins::cursor_server_config(SubscriptionStores&, const std::string&) {
  co_return std::unexpected(platform_not_available("cursor_server_config"));
}
net::Awaitable<Answer<json::object>> PlatformSignins::cursor_model_list(SubscriptionStores&, const std::string&) {
  co_return std::unexpected(platform_not_available("cursor_model_list"));
}
net::Awaitable<Answer<std::string>> PlatformSignins::refresh_claude_token(SubscriptionStores&, const std::string&) {
  co_return std::unexpected(platform_not_available("refresh_claude_token"));
}
net::Awaitable<Answer<std::string>> PlatformSignins::refresh_grok_login(SubscriptionStores&, const std::string&) {
  co_return std::unexpected(platform_not_available("refresh_grok_login"));
}
net::Awaitable<Answer<net::HttpHeaders>> PlatformSignins::grok_client_headers(SubscriptionStores&) {
  co_return std::unexpected(platform_not_available("grok_client_headers"));
}
net::Awaitable<Answer<json::value>> PlatformSignins::fetch_copilot_token(SubscriptionStores&,
                                                                       const CopilotAccount&) {
  co_return std::unexpected(platform_not_available("fetch_copilot_token"));
}
// An ordinary function, as are the save routines and remove_file_at: it returns its answer
// directly and cannot await anything, so an override does its work on the calling thread.
Answer<std::string> PlatformSignins::check_copilot_endpoint(SubscriptionStores&, const json::value&) {
  return std::unexpected(platform_not_available("check_copilot_endpoint"));
}
Answer<void> PlatformSignins::save_copilot_accounts(SubscriptionStores&, const std::vector<CopilotAccount>&) {
  return std::unexpected(platform_not_available("save_copilot_accounts"));
}

// The routine's name is put together from the argument: "grok" gives "start_grok_login".
// `platform` is a reference, so the caller's string must live until the coroutine has finished.
net::Awaitable<Answer<void>> PlatformSignins::start_platform_login(SubscriptionStores&, const std::string& platform,
                                                                  const std::string&) {
  co_return std::unexpected(platform_not_available("start_" + platform + "_login"));
}
// The lone co_return is what makes this body a coroutine. Without it the function would reach its
// end without returning an awaitable, which is undefined behaviour.
net::Awaitable<void> PlatformSignins::cancel_platform_logins(SubscriptionStores&) { co_return; }
net::Awaitable<void> PlatformSignins::cancel_grok_login(SubscriptionStores&) { co_return; }
net::Awaitable<Answer<std::string>> PlatformSignins::pending_platform_address(SubscriptionStores&,
                                                                             const std::string& platform) {
  // No platform flow runs without its implementation, so none is pending.
  if (platform == "chatgpt-official") co_return std::unexpected(std::string(msg::kOfficialNotStarted));
  // The names are compared exactly, and each has its own message, so the user is told which
  // sign-in is not pending.
  if (platform == "cursor") co_return std::unexpected(std::string(msg::kNoPendingCursorLogin));
  if (platform == "claude") co_return std::unexpected(std::string(msg::kNoPendingClaudeLogin));
  if (platform == "copilot") co_return std::unexpected(std::string(msg::kNoPendingCopilotLogin));
  if (platform == "grok") co_return std::unexpected(std::string(msg::kNoPendingGrokLogin));
  // Reached by a name outside the five above, such as "chatgpt", which gets the general message.
  co_return std::unexpected(std::string(msg::kNoPendingLogin));
}
net::Awaitable<Answer<json::value>> PlatformSignins::sign_out_official(SubscriptionStores&, const std::string&,
                                                                       const std::optional<std::string>&) {
  co_return std::unexpected(platform_not_available("sign_out_official"));
}
Answer<json::value> PlatformSignins::read_official_rate_limits(SubscriptionStores&, const std::string&,
                                                              const json::value&, const json::value&) {
  return std::unexpected(platform_not_available("read_official_rate_limits"));
}
// Saving refuses instead of quietly succeeding; otherwise a caller would take a list for stored
// that was never written.
Answer<void> PlatformSignins::save_cursor_accounts(SubscriptionStores&, const std::vector<CursorAccount>&) {
  return std::unexpected(platform_not_available("save_cursor_accounts"));
}
Answer<void> PlatformSignins::save_claude_accounts(SubscriptionStores&, const std::vector<ClaudeAccount>&) {
  return std::unexpected(platform_not_available("save_claude_accounts"));
}
Answer<void> PlatformSignins::save_grok_registrations(SubscriptionStores&, const std::vector<Registration>&) {
  return std::unexpected(platform_not_available("save_grok_registrations"));
}
// Refuses without looking at the path, so nothing is deleted and the caller must not treat the
// folder as gone.
Answer<void> PlatformSignins::remove_file_at(SubscriptionStores&, const std::filesystem::path&) {
  return std::unexpected(platform_not_available("remove_file_at"));
}

}  // namespace qv::accounts
