#pragma once

// The token command a coding client runs for a fresh access token. With a
// running instance it asks that instance over the local bridge; with none it
// computes the token itself while it holds vorna.lock, and never while another
// process holds it. The token goes to the caller only, never to a log.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/command_line.hpp"

namespace qv::accounts {
struct SubscriptionStores;
}

namespace qv::signin {

namespace fs = std::filesystem;

inline constexpr std::string_view kEndpointPrefix = "mje-wnnz-auth-";
inline constexpr std::string_view kSessionFileName = "native-auth-session.json";
inline constexpr std::string_view kLeaseFileName = "native-auth-lease";

struct Session {
  std::string endpoint;
  std::string secret;
};

// 64 lowercase hexadecimal digits from the kernel's generator.
std::string random_hex_secret();
bool is_hex_secret(std::string_view text);
// This program's endpoint names only: the prefix and 64 lowercase hex digits.
bool is_auth_endpoint(std::string_view endpoint);
// Both keys required as strings; other keys ignored.
std::expected<Session, std::string> parse_native_auth_session(std::string_view bytes);
std::string session_text(const Session& session);

// The bridge's time limits; tests shorten them.
struct BridgeLimits {
  std::chrono::milliseconds instance_wait{40'000};
  std::chrono::milliseconds lock_retry{25};
  std::chrono::milliseconds answer_wait{41'000};
  int connect_attempts = 50;
  std::chrono::milliseconds connect_retry{20};
  // A second start's activation request, and how long it is repeated while the
  // data folder is held by another process.
  std::chrono::milliseconds activation_wait{750};
  std::chrono::milliseconds activation_retry{100};
  std::chrono::milliseconds activation_retry_for{10'000};
};

// Fills the routines of account stores that the command loads itself, as
// start-up fills those of a running instance; the program's wiring reaches
// folders above this one (where the official client is found, for one).
using StoreWiring = std::function<void(accounts::SubscriptionStores&)>;

// The token for `binding_text`, or the message to show. Blocking: it runs in the
// token command's own process.
std::expected<std::string, std::string> native_auth_token(const fs::path& root, std::string_view binding_text,
                                                          bool isolated, const core::CommandLine& command_line,
                                                          const StoreWiring& wire_stores,
                                                          const BridgeLimits& limits = {});

// Asks the instance that published a session in `root` to come forward (or, with
// `reveal` false, only to confirm that it runs). True only when it answered
// {"activated": true}; every failure gives false and is shown nowhere.
bool send_activate_request(const fs::path& root, bool reveal, const BridgeLimits& limits = {});
// Repeats the request, revealing the window, until it is confirmed or the time is up.
bool activate_running_instance(const fs::path& root, const BridgeLimits& limits = {});

}  // namespace qv::signin
