#pragma once

// The token command a coding client runs for a fresh access token. With a
// running instance it asks that instance over the local bridge; with none it
// computes the token itself while it holds vorna.lock, and never while another
// process holds it. The token goes to the caller only, never to a log.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/command_line.hpp"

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
};

// The token for `binding_text`, or the message to show. Blocking: it runs in the
// token command's own process.
std::expected<std::string, std::string> native_auth_token(const fs::path& root, std::string_view binding_text,
                                                          bool isolated, const core::CommandLine& command_line,
                                                          const BridgeLimits& limits = {});

}  // namespace qv::signin
