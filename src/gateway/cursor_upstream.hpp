#pragma once

// Cursor accounts on the gateway road. Their models come from Cursor's
// AvailableModels call and a chat turn runs through Cursor's agent service, so
// the request is not sent as prepared: it is answered here, and the answer then
// takes the same road as any upstream's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "gateway/capture_record.hpp"
#include "gateway/context.hpp"
#include "net/awaitable.hpp"

namespace qv::gateway {

inline constexpr std::string_view kCursorAccountPrefix = "cursor-";
// The agent service's global address, used when the configuration call names none.
inline constexpr std::string_view kCursorAgentAddress = "https://agent.cursor.sh";
// Agent addresses are trusted on this domain and its subdomains only.
inline constexpr std::string_view kCursorDomain = "cursor.sh";

// Whether an agent address may receive the account's token: outside test mode
// https on the Cursor domain or a subdomain of it; in test mode plain http on
// 127.0.0.1 only; never with user information, a query or a fragment. The port
// is free. Gives the failure text when not.
std::expected<void, std::string> check_cursor_agent_address(std::string_view address, bool test_mode);

// "agentUrlConfig"."agentUrl", else its "agentnUrl", when a string; else none.
std::optional<std::string> cursor_agent_address_of(const boost::json::value& server_config);

// What came back, as an upstream answer would: its status and JSON text, and
// for a chat turn what the trace shows of the run.
struct CursorAnswer {
  unsigned status = 200;
  std::string body;
  std::optional<CursorUpstream> wire;
};

// The model list of a Cursor account: {"object": "list", "data": [...]}.
net::Awaitable<std::expected<CursorAnswer, std::string>> cursor_model_list_answer(SubscriptionAccess& access,
                                                                                  std::string account_id);

// One chat turn of a Cursor account. `api_base` is the account's Cursor API
// base, which in test mode also stands in for the agent service; `body` is the
// request in Chat Completions form.
net::Awaitable<std::expected<CursorAnswer, std::string>> cursor_chat_answer(SubscriptionAccess& access,
                                                                            std::string account_id,
                                                                            std::string api_base,
                                                                            boost::json::value body);

}  // namespace qv::gateway
