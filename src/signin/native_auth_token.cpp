/*
 * Gets one access token for a binding, either from the running instance over its local socket or
 * by computing it in this process. Each round of native_auth_token reads the session file, tries
 * to connect, and only when that fails tries vorna.lock; holding that lock is what permits
 * compute_here to run. The activation functions use the same session file and connection step, but
 * ask the instance to show itself and reduce each failure to false. The small helpers at the end
 * write, read and check the session that both paths depend on.
 */
#include "signin/native_auth_token.hpp"

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include "accounts/subscription_stores.hpp"
#include "core/credential_store.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/random_id.hpp"
#include "net/run_to_end.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/local_socket.hpp"
#include "signin/native_auth_binding.hpp"
#include "signin/native_auth_messages.hpp"

namespace qv::signin {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMarkerName = ".qel-tarn-vorna";
// Compared byte for byte, so the final newline is part of the rule: a marker file without it is
// refused.
constexpr std::string_view kMarkerContent = "isolated-tarn-vorna-v1\n";
constexpr std::size_t kAnswerCap = 32'768;
constexpr std::size_t kActivationAnswerCap = 1'024;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Accepts a folder only when its path is absolute and canonical and it holds the exact marker. The
// relative path is refused first, before the disk is touched. A failed read returns its own
// message, while an absent or different marker gives the general one.
std::expected<void, std::string> check_data_root(const fs::path& root) {
  if (!root.is_absolute()) return fail(msg::kNeedsDataFolder);
  auto canonical = core::is_canonical_path(root);
  if (!canonical) return std::unexpected(canonical.error());
  if (!*canonical) return fail(msg::kNeedsDataFolder);
  auto marker = core::read_regular_file(root / kMarkerName, 1024);
  if (!marker) return std::unexpected(marker.error());
  if (!*marker || **marker != kMarkerContent) return fail(msg::kNeedsDataFolder);
  return {};
}

// A connection to the running instance's endpoint, whose owner must be this user.
// The attempts also end at `deadline`.
std::expected<platform::UniqueFd, std::string> connect_native_auth(
    const Session& session, const BridgeLimits& limits, Clock::time_point deadline = Clock::time_point::max()) {
  // The name comes from a file, so its form is checked before any connection is tried.
  if (!is_auth_endpoint(session.endpoint)) return fail(msg::kEndpointInvalid);
  for (int attempt = 0; attempt < limits.connect_attempts; ++attempt) {
    if (attempt > 0) {
      // Stops when the next pause would reach the deadline. With a 750 ms deadline, 20 ms pauses
      // and connects that fail at once, the last pause starts at 720 ms and the last attempt is
      // made at 740 ms, well before 50 attempts are used up. Without a deadline, 50 attempts hold
      // 49 pauses, 980 ms in all.
      if (Clock::now() + limits.connect_retry >= deadline) break;
      std::this_thread::sleep_for(limits.connect_retry);
    }
    auto fd = platform::connect_abstract(session.endpoint);
    if (!fd) continue;
    // Another user may have taken the name: nothing is sent to a stranger.
    if (!platform::peer_is_same_user(fd->get())) return fail(msg::kPeerRefused);
    return std::move(*fd);
  }
  return fail(msg::kEndpointUnavailable);
}

// Sends one JSON line and reads one answer; the socket is owned here and closes on return. An
// "error" string wins over a "token" string. An answer with neither gives an empty string, which
// the caller's token_is_usable check then judges like any other token.
std::expected<std::string, std::string> ask_instance(platform::UniqueFd fd, const Session& session,
                                                     const Binding& binding, const BridgeLimits& limits) {
  const std::string line =
      core::write_json(json::object{{"binding", binding_to_json(binding)}, {"secret", session.secret}}) + "\n";
  if (!platform::write_all_until(fd.get(), line, Clock::now() + limits.answer_wait)) {
    return std::unexpected(platform::os_error_message(errno));
  }
  // Asks for one byte more than the cap, so that an answer of exactly 32,768 bytes passes while
  // 32,769 bytes shows that it was too long. The wait starts afresh here, so write and read may
  // each take the full answer_wait.
  auto answer = platform::read_until(fd.get(), kAnswerCap + 1, Clock::now() + limits.answer_wait, false);
  if (answer.timed_out) return fail(msg::kRenewalTimedOut);
  if (answer.error != 0) return std::unexpected(platform::os_error_message(answer.error));
  if (answer.bytes.size() > kAnswerCap) return fail(msg::kAnswerTooLarge);
  auto parsed = core::parse_json(answer.bytes);
  if (!parsed) return fail(msg::kAnswerInvalid);
  const auto* object = parsed->if_object();
  if (object != nullptr) {
    if (const auto* error = object->if_contains("error"); error != nullptr && error->is_string()) {
      return std::unexpected(std::string(error->get_string()));
    }
    if (const auto* token = object->if_contains("token"); token != nullptr && token->is_string()) {
      return std::string(token->get_string());
    }
  }
  return std::string();
}

// Owns the lease file from just after the lock until the token is computed.
class Lease {
 public:
  Lease(fs::path path, std::string value) : path_(std::move(path)), value_(std::move(value)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    // A lease that another run replaced is not this command's to remove.
    auto current = core::read_regular_file(path_, 1024);
    if (current && *current && **current == value_) {
      std::error_code ignored;
      // The error_code form keeps a failed removal from throwing out of the destructor.
      fs::remove(path_, ignored);
    }
  }

 private:
  fs::path path_;
  std::string value_;
};

// No instance runs and this command holds vorna.lock: the token is computed here.
std::expected<std::string, std::string> compute_here(const fs::path& root, const Binding& binding, bool isolated,
                                                     const core::CommandLine& command_line,
                                                     const StoreWiring& wire_stores) {
  // A fresh random value for each run lets the Lease destructor tell its own file from a later
  // one.
  const std::string value = random_hex_secret();
  if (auto written = core::write_file_guarded(root / kLeaseFileName, value); !written) {
    return std::unexpected(written.error());
  }
  // Created only after the write succeeded, and before the steps that can fail, so every return
  // below also removes the lease. Being declared before the stores, it is destroyed after them.
  Lease lease(root / kLeaseFileName, value);
  if (auto opened = core::open_credential_store(root, isolated, command_line); !opened) {
    return std::unexpected(opened.error());
  }
  auto stores = accounts::load_subscription_stores(root, isolated, command_line);
  if (!stores) return std::unexpected(stores.error());
  wire_stores(**stores);
  // Blocks until the token routine has finished, so the stores and the caller's lock outlive the
  // work that uses them.
  return net::run_to_end(native_auth_token_for_binding(root, **stores, binding));
}

}  // namespace

// Loops until an instance answers, the lock is won or the wait runs out. The session file is read
// again each round because an instance that holds the lock may still be starting and publish its
// session later. Failing to read that file ends the command, but text that does not parse counts
// as no session.
std::expected<std::string, std::string> native_auth_token(const fs::path& root, std::string_view binding_text,
                                                          bool isolated, const core::CommandLine& command_line,
                                                          const StoreWiring& wire_stores, const BridgeLimits& limits) {
  if (auto checked = check_data_root(root); !checked) return std::unexpected(checked.error());
  auto binding = parse_binding(binding_text);
  if (!binding) return fail(msg::kBindingInvalid);
  const fs::path lock_path = root / "vorna.lock";
  const auto deadline = Clock::now() + limits.instance_wait;
  std::expected<std::string, std::string> token;
  for (;;) {
    auto raw = core::read_regular_file(root / kSessionFileName, 64 * 1024);
    if (!raw) return std::unexpected(raw.error());
    std::optional<Session> session;
    if (*raw) {
      if (auto parsed = parse_native_auth_session(**raw)) session = std::move(*parsed);
    }
    std::optional<platform::UniqueFd> connection;
    if (session) {
      auto connected = connect_native_auth(*session, limits);
      if (connected) connection = std::move(*connected);
    }
    if (connection) {
      // The instance's reply is final: even an error or a timeout leaves the loop, with no attempt
      // to compute the token here.
      token = ask_instance(std::move(*connection), *session, *binding, limits);
      break;
    }
    // vorna.lock is opened without creating it: a folder no instance ever used has none.
    auto lock = platform::FileLock::try_lock_existing(lock_path);
    if (!lock) {
      if (lock.error() != EWOULDBLOCK) return std::unexpected(platform::os_error_message(lock.error()));
      // The deadline is checked only when the lock is busy, so at least one full round runs. With
      // the defaults, a round whose connects all fail takes about 980 ms plus the 25 ms pause,
      // which gives roughly 40 rounds in 40 seconds.
      if (Clock::now() >= deadline) return fail(msg::kInstanceUnavailable);
      std::this_thread::sleep_for(limits.lock_retry);
      continue;
    }
    // The lock lives in this loop body, so it is held until compute_here has returned and its
    // lease has been handled.
    token = compute_here(root, *binding, isolated, command_line, wire_stores);
    break;
  }
  if (!token) return token;
  // An instance's answer is held to the same rule as a token computed here.
  if (!token_is_usable(*token)) return fail(msg::kInstanceTokenUnusable);
  return token;
}

bool send_activate_request(const fs::path& root, bool reveal, const BridgeLimits& limits) {
  // One deadline covers connecting, writing and reading together, unlike ask_instance, where each
  // step gets its own wait.
  const auto deadline = Clock::now() + limits.activation_wait;
  auto raw = core::read_regular_file(root / kSessionFileName, 64 * 1024);
  // No session file: no instance runs (its message is shown nowhere).
  if (!raw || !*raw) return false;
  auto session = parse_native_auth_session(**raw);
  if (!session) return false;
  auto connection = connect_native_auth(*session, limits, deadline);
  if (!connection) return false;
  const std::string line =
      core::write_json(json::object{{"action", "activate"}, {"reveal", reveal}, {"secret", session->secret}}) + "\n";
  if (!platform::write_all_until(connection->get(), line, deadline)) return false;
  auto answer = platform::read_until(connection->get(), kActivationAnswerCap, deadline, false);
  if (answer.timed_out || answer.error != 0) return false;
  auto parsed = core::parse_json(answer.bytes);
  if (!parsed || !parsed->is_object()) return false;
  // Only the JSON value true counts: {"activated": 1} or an object without the key gives false.
  const auto* activated = parsed->get_object().if_contains("activated");
  return activated != nullptr && activated->is_bool() && activated->get_bool();
}

// Makes at least one request and blocks the calling thread between tries. It gives up when the
// next pause would reach the limit, yet a request begun just before that may still run for its own
// activation_wait: with the defaults, up to about 750 ms past the 10 seconds.
bool activate_running_instance(const fs::path& root, const BridgeLimits& limits) {
  const auto give_up = Clock::now() + limits.activation_retry_for;
  for (;;) {
    if (send_activate_request(root, true, limits)) return true;
    if (Clock::now() + limits.activation_retry >= give_up) return false;
    std::this_thread::sleep_for(limits.activation_retry);
  }
}

std::string random_hex_secret() { return core::random_hex(32); }

bool is_hex_secret(std::string_view text) {
  // The length test also refuses empty text, for which all_of alone would give true. Uppercase
  // digits are refused.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_lower_hex);
}

bool is_auth_endpoint(std::string_view endpoint) {
  // The prefix test must come first: substr throws when the text is shorter than the prefix. A
  // valid name has 14 + 64 = 78 characters.
  return endpoint.starts_with(kEndpointPrefix) && is_hex_secret(endpoint.substr(kEndpointPrefix.size()));
}

// Checks only that both values are strings; the endpoint's form is left to connect_native_auth.
// For example, {"endpoint":5,"secret":"x"} is refused here.
std::expected<Session, std::string> parse_native_auth_session(std::string_view bytes) {
  auto parsed = core::parse_json(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const auto* object = parsed->if_object();
  if (object == nullptr) return fail("session is not an object");
  const auto* endpoint = object->if_contains("endpoint");
  const auto* secret = object->if_contains("secret");
  if (endpoint == nullptr || secret == nullptr || !endpoint->is_string() || !secret->is_string()) {
    return fail("session lacks endpoint or secret");
  }
  return Session{std::string(endpoint->get_string()), std::string(secret->get_string())};
}

// Builds the object by hand to fix the key order and leave out spaces, while write_json quotes and
// escapes the values. parse_native_auth_session reads the result back.
std::string session_text(const Session& session) {
  return "{\"endpoint\":" + core::write_json(json::value(session.endpoint)) +
         ",\"secret\":" + core::write_json(json::value(session.secret)) + "}";
}

}  // namespace qv::signin
