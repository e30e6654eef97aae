/*
 * Opens loopback TCP connections and checks that tcp_peer_owner names the user who owns the socket
 * at the other end. Each PeerOwner test runs once for IPv4 and once for IPv6: listen_loopback
 * provides the listener, a client connects to its address, and the accepted socket is looked up.
 * The last test passes descriptors that have no TCP peer.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/peer_owner.hpp"
#include "platform/unique_fd.hpp"

namespace qv::platform {
namespace {

// A listening socket on the loopback address of `family`, and its address.
struct Listener {
  // Not valid when any step of the setup failed; the tests then skip.
  UniqueFd fd;
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The address starts zeroed, so bind gets port 0 and the kernel picks a free one. getsockname then
// writes the real port back, which the clients need to connect.
Listener listen_loopback(int family) {
  Listener out;
  out.fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!out.fd.valid()) return out;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(out.address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.length = sizeof(sockaddr_in);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out.address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    out.length = sizeof(sockaddr_in6);
  }
  if (::bind(out.fd.get(), reinterpret_cast<sockaddr*>(&out.address), out.length) != 0 ||
      ::listen(out.fd.get(), 4) != 0 ||
      ::getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&out.address), &out.length) != 0) {
    out.fd.reset();
  }
  return out;
}

class PeerOwner : public ::testing::TestWithParam<int> {};

TEST_P(PeerOwner, FindsTheOwnUserOfALoopbackConnection) {
  Listener listener = listen_loopback(GetParam());
  if (!listener.fd.valid()) GTEST_SKIP() << "no loopback address of this family here";
  UniqueFd client(::socket(GetParam(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes the connection from the listen backlog, so one thread can connect first
  // and accept afterwards.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&listener.address), listener.length), 0);
  UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());

  auto owner = tcp_peer_owner(accepted.get());
  ASSERT_TRUE(owner.has_value()) << owner.error();
  EXPECT_EQ(*owner, ::geteuid());
  // The client's own end is looked up the other way round and is ours too.
  auto reverse = tcp_peer_owner(client.get());
  ASSERT_TRUE(reverse.has_value()) << reverse.error();
  EXPECT_EQ(*reverse, ::geteuid());
}

TEST_P(PeerOwner, NamesTheOtherUserWhoseSocketConnected) {
  if (::geteuid() != 0) GTEST_SKIP() << "opening a socket as another user needs root";
  Listener listener = listen_loopback(GetParam());
  if (!listener.fd.valid()) GTEST_SKIP() << "no loopback address of this family here";
  // This pipe only carries a close: the child's read returns 0 once the parent has closed its
  // write end, and no byte is ever sent.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since after giving up root the process could no longer change it. The
    // socket is opened after the switch and so belongs to the new user.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int fd = ::socket(GetParam(), SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&listener.address), listener.length) != 0) ::_exit(3);
    char byte = 0;
    // Holds the connection open until the parent has looked it up.
    ::close(ready[1]);
    if (::read(ready[0], &byte, 1) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(ready[0]);
  UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  auto owner = tcp_peer_owner(accepted.get());
  ::close(ready[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checked only after the child is released and reaped, so a failed lookup does not leave it
  // behind.
  ASSERT_TRUE(owner.has_value()) << owner.error();
  EXPECT_EQ(*owner, 65534u);
}

// The generator gives readable test names, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Families, PeerOwner, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST(PeerOwnerErrors, ADescriptorThatIsNoConnectedSocketIsAnError) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // A pipe end is not a socket at all.
  EXPECT_FALSE(tcp_peer_owner(read_end.get()).has_value());
  UniqueFd unix_pair[2];
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  unix_pair[0] = UniqueFd(pair[0]);
  unix_pair[1] = UniqueFd(pair[1]);
  // This one is a connected socket, but a Unix one, so being connected is not enough.
  EXPECT_FALSE(tcp_peer_owner(unix_pair[0].get()).has_value());
}

}  // namespace
}  // namespace qv::platform
