/*
 * Turns one request from a local socket into a RequestOutcome and formats the answer lines.
 * read_and_decide checks the peer, reads under a deadline and passes the bytes to decide_request,
 * which does no input or output itself. The caller acts on the outcome: an error, an activation,
 * or a binding for which it still has to obtain the token.
 */
#include "signin/native_auth_request.hpp"

#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "platform/fs.hpp"
#include "platform/local_socket.hpp"
#include "signin/native_auth_messages.hpp"

namespace qv::signin {
namespace {

namespace json = boost::json;

RequestOutcome refuse(std::string_view text) {
  RequestOutcome outcome;
  outcome.error = std::string(text);
  return outcome;
}

}  // namespace

bool secrets_equal(std::string_view presented, std::string_view secret) {
  if (presented.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // Differences accumulate instead of ending the loop: 'a' against 'c' leaves 0x02 set, and
    // later equal bytes cannot clear it.
    difference |= static_cast<unsigned char>(presented[i] ^ secret[i]);
  }
  return difference == 0;
}

RequestOutcome decide_request(std::string_view line, std::string_view secret, bool has_window) {
  if (line.size() > kMaxRequestBytes) return refuse(msg::kRequestTooLarge);
  auto parsed = core::parse_json(line);
  if (!parsed) return refuse(msg::kRequestInvalid);
  // Comes before the action is looked at, so a wrong secret gets the same refusal whatever else
  // was asked.
  if (!secrets_equal(core::json_str(*parsed, "secret"), secret)) return refuse(msg::kRequestUnauthorised);
  const json::object* object = parsed->if_object();
  if (core::json_str(*parsed, "action") == "activate") {
    if (!has_window) return refuse(msg::kNoWindow);
    const json::value* reveal = object->if_contains("reveal");
    RequestOutcome outcome;
    outcome.activated = true;
    // Only an explicit false keeps the window where it is.
    outcome.reveal = !(reveal != nullptr && reveal->is_bool() && !reveal->get_bool());
    return outcome;
  }
  const json::value* member = object != nullptr ? object->if_contains("binding") : nullptr;
  // A missing member is passed on as null, which the reader refuses as a non-object. A request
  // with any action other than "activate" also ends up here.
  auto binding = binding_from_json(member != nullptr ? *member : json::value(nullptr));
  if (!binding) return refuse(msg::kBindingInvalid);
  RequestOutcome outcome;
  outcome.binding = std::move(*binding);
  return outcome;
}

RequestOutcome read_and_decide(int fd, std::string_view secret, bool has_window, const RequestLimits& limits,
                               PeerCheck same_user) {
  if (same_user == nullptr) same_user = platform::peer_is_same_user;
  if (!same_user(fd)) return refuse(msg::kRequestUnauthorised);
  // The extra byte exposes an overlong request: 32,769 bytes read exceed the limit of 32,768 and
  // are refused as too large, not parsed as a cut-off line.
  auto read = platform::read_until(fd, kMaxRequestBytes + 1, std::chrono::steady_clock::now() + limits.read_time, true);
  if (read.timed_out) return refuse(msg::kRequestTimedOut);
  if (read.error != 0) return refuse(platform::os_error_message(read.error));
  return decide_request(read.bytes, secret, has_window);
}

std::string answer_line(std::string_view key, std::string_view text) {
  // JSON escapes line feeds inside strings, so the appended one is the only one and marks the end
  // of the answer.
  return core::write_json(json::object{{key, text}}) + "\n";
}

std::string activated_line() { return core::write_json(json::object{{"activated", true}}) + "\n"; }

}  // namespace qv::signin
