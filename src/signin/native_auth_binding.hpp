#pragma once

// The subscription connection a coding client asks a token for, and the token
// for it. A client configured for one account must never receive another
// account's credentials: the connection is re-read from settings.json on disk for
// every request, the binding is rebuilt from it and must equal the presented
// one, and the whole check runs again after a refresh.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "accounts/subscription_stores.hpp"
#include "core/settings.hpp"
#include "net/awaitable.hpp"

namespace qv::signin {

namespace fs = std::filesystem;

inline constexpr std::string_view kBindingKey = "nativeAuthBinding";
inline constexpr std::size_t kMaxTokenBytes = 16384;

struct Binding {
  std::string connection_id;
  std::string account_id;
  std::string base_url;
  std::map<std::string, std::string> headers;  // byte-wise ascending names

  bool operator==(const Binding&) const = default;
};

// Reads the JSON text strictly: exactly the four keys, none repeated.
std::expected<Binding, std::string> parse_binding(std::string_view text);
// Reads a held JSON value; a value cannot hold repeated keys.
std::expected<Binding, std::string> binding_from_json(const boost::json::value& value);
// The command-argument form: compact, keys in record order.
std::string binding_record_text(const Binding& binding);
// The dynamic form: keys in ascending order when written.
boost::json::object binding_to_json(const Binding& binding);

bool is_native_auth_platform(std::string_view account_id);
// 1 to 16,384 bytes with no byte 0x00-0x20 and no 0x7F.
bool token_is_usable(std::string_view token);

net::Awaitable<std::expected<Binding, std::string>> build_native_auth_binding(accounts::SubscriptionStores& context,
                                                                              core::Provider connection);
net::Awaitable<std::expected<void, std::string>> attach_native_auth_binding(accounts::SubscriptionStores& context,
                                                                            core::Provider& connection);
std::expected<Binding, std::string> read_native_auth_binding(const boost::json::object& kept);
bool binding_matches_connection(const core::Provider& connection);

// Blocking file work: run it off the network threads.
std::expected<core::Provider, std::string> find_binding_connection(const fs::path& root, const Binding& binding);

net::Awaitable<std::expected<std::string, std::string>> native_auth_token_for_binding(
    fs::path root, accounts::SubscriptionStores& context, Binding binding);

}  // namespace qv::signin
