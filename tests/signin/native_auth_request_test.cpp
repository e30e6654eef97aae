// Request lines on the local bridge, sent over a real abstract socket: size and
// time limits, the secret, activation and the peer's user.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "platform/local_socket.hpp"
#include "signin/native_auth_messages.hpp"
#include "signin/native_auth_request.hpp"
#include "signin/native_auth_token.hpp"

namespace qv::signin {
namespace {

using namespace std::chrono_literals;

// A connected pair on a fresh abstract name: the client's end and the server's.
struct Pair {
  platform::UniqueFd client;
  platform::UniqueFd server;
};

// Works on one thread because a connection completes in the listener's backlog before it is
// accepted. The listener closes on return, which leaves the accepted pair connected. The random
// name keeps tests running at the same time apart.
Pair connect_pair() {
  const std::string name = std::string(kEndpointPrefix) + random_hex_secret();
  auto listener = platform::listen_abstract(name);
  EXPECT_TRUE(listener);
  Pair pair;
  pair.client = std::move(platform::connect_abstract(name).value());
  pair.server = platform::UniqueFd(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  return pair;
}

// Sends the bytes first and then reads them on the same thread, so nothing drains the socket
// during the write and the request has to fit its buffer. The client end stays open during the
// read, so sending nothing runs into the 100 ms limit instead of an end of file.
RequestOutcome over_socket(const std::string& bytes, std::string_view secret, bool has_window = true,
                           PeerCheck check = nullptr) {
  Pair pair = connect_pair();
  EXPECT_TRUE(platform::write_all_until(pair.client.get(), bytes, std::chrono::steady_clock::now() + 5s));
  return read_and_decide(pair.server.get(), secret, has_window, RequestLimits{100ms}, check);
}

// A token request of exactly `size` bytes before its line feed.
std::string padded_request(std::size_t size, std::string_view secret) {
  // The size covers the whole JSON text without the line feed. With a 64-digit secret, head and
  // tail take 23 and 78 bytes, so 32,767 leaves 32,666 for padding. A size below 101 would wrap
  // around in the subtraction.
  const std::string head = R"({"binding":null,"pad":")";
  const std::string tail = R"(","secret":")" + std::string(secret) + "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail + "\n";
}

TEST(NativeAuthRequest, LimitsSecretAndActions) {
  const std::string secret = random_hex_secret();
  std::string wrong_last = secret;
  // Still 64 hex digits and different in the last one alone, so a comparison that stops early
  // would accept it.
  wrong_last.back() = wrong_last.back() == '0' ? '1' : '0';
  const std::string binding = R"({"accountId":"a","baseUrl":"u","connectionId":"c","headers":{}})";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: no refusal
    bool activated = false;
    bool reveal = false;
  } cases[] = {
      {"32,767 bytes and a line feed are read whole", padded_request(32'767, secret), std::string(msg::kBindingInvalid)},
      {"32,768 bytes and a line feed are too large", padded_request(32'768, secret), std::string(msg::kRequestTooLarge)},
      {"silence", "", std::string(msg::kRequestTimedOut)},
      {"not JSON", "{\n", std::string(msg::kRequestInvalid)},
      {"wrong last digit", R"({"action":"activate","secret":")" + wrong_last + "\"}\n",
       std::string(msg::kRequestUnauthorised)},
      {"63 digits", R"({"action":"activate","secret":")" + secret.substr(1) + "\"}\n",
       std::string(msg::kRequestUnauthorised)},
      {"no secret", R"({"action":"activate"})" "\n", std::string(msg::kRequestUnauthorised)},
      {"activation reveals", R"({"action":"activate","secret":")" + secret + "\"}\n", "", true, true},
      {"activation kept hidden", R"({"action":"activate","reveal":false,"secret":")" + secret + "\"}\n", "", true,
       false},
      {"another action is a token request", R"({"action":"other","secret":")" + secret + "\"}\n",
       std::string(msg::kBindingInvalid)},
  };
  // The 32,767-byte case has its secret at the very end and a null binding. Getting the binding
  // error, not the secret one, proves that the line was read to its end and the secret accepted.
  // An activation without a "reveal" key counts as revealing, and an unknown action falls through
  // to a token request, which fails here for want of a binding.
  for (const Case& c : cases) {
    RequestOutcome outcome = over_socket(c.bytes, secret);
    // A missing error compares as the empty string, which is how the table marks success.
    EXPECT_EQ(outcome.error.value_or(""), c.error) << c.name;
    EXPECT_EQ(outcome.activated, c.activated) << c.name;
    EXPECT_EQ(outcome.reveal, c.reveal) << c.name;
  }

  RequestOutcome token = over_socket(R"({"binding":)" + binding + R"(,"secret":")" + secret + "\"}\n", secret);
  ASSERT_TRUE(token.binding);
  EXPECT_EQ(token.binding->connection_id, "c");
  // The same line activates in the table above; the missing window is the sole difference.
  RequestOutcome no_window = over_socket(R"({"action":"activate","secret":")" + secret + "\"}\n", secret, false);
  EXPECT_EQ(no_window.error.value_or(""), msg::kNoWindow);
}

TEST(NativeAuthRequest, APeerOfAnotherUserIsRefusedBeforeReading) {
  const std::string secret = random_hex_secret();
  // The secret is right and the line valid, so the refusal comes from the peer check. It gives the
  // same message as a wrong secret, so the caller cannot tell the two apart.
  RequestOutcome outcome = over_socket(R"({"action":"activate","secret":")" + secret + "\"}\n", secret, true,
                                       [](int) { return false; });
  EXPECT_EQ(outcome.error.value_or(""), msg::kRequestUnauthorised);
  EXPECT_FALSE(outcome.activated);
}

TEST(NativeAuthRequest, AnswerLinesAndSessionText) {
  // The line feed is part of the answer, as it is for requests.
  EXPECT_EQ(answer_line("token", "t"), "{\"token\":\"t\"}\n");
  EXPECT_EQ(activated_line(), "{\"activated\":true}\n");
  const Session session{std::string(kEndpointPrefix) + random_hex_secret(), random_hex_secret()};
  EXPECT_EQ(session_text(session), R"({"endpoint":")" + session.endpoint + R"(","secret":")" + session.secret + "\"}");
  EXPECT_EQ(parse_native_auth_session(session_text(session)).value().secret, session.secret);
  EXPECT_FALSE(parse_native_auth_session(R"({"endpoint":"x"})"));
  // A valid endpoint is the prefix followed by exactly 64 lower-case hex digits. One digit fewer
  // or more fails, and so do capitals, although A is a hex digit, and text before the prefix.
  for (auto [endpoint, valid] : {std::pair{session.endpoint, true},
                                 {session.endpoint.substr(0, session.endpoint.size() - 1), false},
                                 {session.endpoint + "0", false},
                                 {std::string(kEndpointPrefix) + std::string(64, 'A'), false},
                                 {"other-" + session.endpoint, false}}) {
    EXPECT_EQ(is_auth_endpoint(endpoint), valid) << endpoint;
  }
}

}  // namespace
}  // namespace qv::signin
