// Abstract local sockets between real processes: the name is held by one
// listener only, and the peer's user is what the kernel says.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/local_socket.hpp"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

std::string fresh_name() { return "qv-test-" + std::to_string(::getpid()) + "-" + std::to_string(::rand()); }

TEST(LocalSocket, OneListenerPerNameAndTheOwnUserAsPeer) {
  const std::string name = fresh_name();
  auto listener = listen_abstract(name);
  ASSERT_TRUE(listener) << listener.error();
  auto second = listen_abstract(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), EADDRINUSE);
  EXPECT_EQ(connect_abstract(name + "-other").error(), ECONNREFUSED);

  auto client = connect_abstract(name);
  ASSERT_TRUE(client) << client.error();
  UniqueFd server(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.valid());
  EXPECT_TRUE(peer_is_same_user(server.get()));
  EXPECT_TRUE(peer_is_same_user(client->get()));

  const auto deadline = std::chrono::steady_clock::now() + 2s;
  ASSERT_TRUE(write_all_until(client->get(), "one\ntwo", deadline));
  auto line = read_until(server.get(), 100, deadline, true);
  EXPECT_EQ(line.bytes, "one\n");

  // Silence ends at the deadline, and a closed peer ends the read with what came.
  auto silent = read_until(client->get(), 100, std::chrono::steady_clock::now() + 50ms, false);
  EXPECT_TRUE(silent.timed_out);
  ASSERT_TRUE(write_all_until(server.get(), "answer", deadline));
  server.reset();
  auto rest = read_until(client->get(), 100, deadline, false);
  EXPECT_FALSE(rest.timed_out);
  EXPECT_EQ(rest.bytes, "answer");

  // Once the listener is gone the name is free again: nothing stale stays behind.
  listener->reset();
  EXPECT_TRUE(listen_abstract(name));
}

TEST(LocalSocket, AnAcceptWithoutDeadlineEndsWithAConnectionOrItsStopSignal) {
  const std::string name = fresh_name();
  auto listener = listen_abstract(name);
  ASSERT_TRUE(listener);
  auto stop = make_stop_signal();
  ASSERT_TRUE(stop) << stop.error();

  auto client = connect_abstract(name);
  ASSERT_TRUE(client);
  auto accepted = accept_local(listener->get(), stop->waiting_end.get());
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(peer_is_same_user(accepted->get()));

  // Raised from another thread, as a server's stop does, while the accept sleeps
  // or before it starts: either way it ends.
  auto waiting = std::async(std::launch::async, [&] { return accept_local(listener->get(), stop->waiting_end.get()); });
  stop->raising_end.reset();
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), ECANCELED);
}

// A wait that rounded its last fraction of a millisecond down to 0 returned at
// once and spun until the deadline.
TEST(LocalSocket, PollTimeOutsRoundUpToTheDeadline) {
  using std::chrono::nanoseconds;
  const struct {
    std::chrono::steady_clock::duration left;
    int expected_ms;
  } cases[] = {
      {-5ms, 0},      {0ms, 0},          {nanoseconds(1), 1}, {400us, 1},
      {1ms, 1},       {1001us, 2},       {49'999us, 50},      {std::chrono::hours(24), 86'400'000},
      {std::chrono::hours(24 * 365), std::numeric_limits<int>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(poll_timeout_ms(c.left), c.expected_ms) << nanoseconds(c.left).count() << " ns";
  }
}

TEST(LocalSocket, APeerOfAnotherUserIsSeenAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  const std::string name = fresh_name();
  auto listener = listen_abstract(name);
  ASSERT_TRUE(listener);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto client = connect_abstract(name);
    if (!client) ::_exit(4);
    // The client side sees the listener's owner, root, as a stranger.
    const bool refused = !peer_is_same_user(client->get());
    char byte = 0;
    (void)::recv(client->get(), &byte, 1, 0);
    ::_exit(refused ? 0 : 5);
  }
  UniqueFd server(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.valid());
  EXPECT_EQ(local_peer_uid(server.get()).value_or(0), 65534u);
  EXPECT_FALSE(peer_is_same_user(server.get()));
  server.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qv::platform
