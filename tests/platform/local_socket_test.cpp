// Abstract local sockets between real processes: the name is held by one
// listener only, and the peer's user is what the kernel says.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
