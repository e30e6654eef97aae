#pragma once

// What the running instance makes of one request line on the local bridge:
// a refusal, an activation, or a binding whose token is to be computed. Every
// request carries the session secret, compared in time that does not depend on
// where it differs.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "signin/native_auth_binding.hpp"

namespace qv::signin {

// The longest request, line feed included.
inline constexpr std::size_t kMaxRequestBytes = 32'768;

struct RequestLimits {
  std::chrono::milliseconds read_time{5'000};
};

bool secrets_equal(std::string_view presented, std::string_view secret);

struct RequestOutcome {
  std::optional<std::string> error;  // answer {"error": ...}
  bool activated = false;            // answer {"activated": true}
  bool reveal = false;               // the window is to come forward
  std::optional<Binding> binding;    // a token is to be computed for it
};

// `line` is what was read: at most kMaxRequestBytes + 1 bytes up to the first line feed.
RequestOutcome decide_request(std::string_view line, std::string_view secret, bool has_window);

using PeerCheck = bool (*)(int fd);

// Reads one request line from the connected local socket `fd` within the time
// limit and decides it; a peer of another user is refused before anything is read.
RequestOutcome read_and_decide(int fd, std::string_view secret, bool has_window, const RequestLimits& limits = {},
                               PeerCheck same_user = nullptr);

// One compact answer line with a single key.
std::string answer_line(std::string_view key, std::string_view text);
std::string activated_line();

}  // namespace qv::signin
