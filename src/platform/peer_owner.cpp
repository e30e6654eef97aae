/*
 * Asks the kernel over a netlink socket which user owns the far end of a TCP connection, and
 * reports how close the process is to running out of descriptors. The lookup reads both addresses
 * of the connection, puts them swapped into one query, and walks the messages of the answer until
 * one settles the matter. System call failures become a fixed phrase followed by the system's own
 * error text, and the shortage check searches for that same system text.
 */
#include "platform/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/fs.hpp"
#include "platform/messages.hpp"
#include "platform/unique_fd.hpp"

namespace qv::platform {

namespace {

// The code arrives by value, so building the strings cannot disturb the errno it was read from.
std::unexpected<std::string> failure(std::string_view what, int code) {
  return std::unexpected(std::string(what) + ": " + os_error_message(code));
}

// Fills one side of the diagnostic socket id from a socket address; false for
// a family other than IPv4 or IPv6.
bool put_address(const sockaddr_storage& address, __be16& port, __be32* words) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    port = v4.sin_port;
    // Port and address are copied in network byte order, which both structures use. IPv4 fills
    // just the first of the four words; the others keep the zeros the query was initialized with.
    std::memcpy(words, &v4.sin_addr, sizeof(v4.sin_addr));
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = v6.sin6_port;
    std::memcpy(words, &v6.sin6_addr, sizeof(v6.sin6_addr));
    return true;
  }
  return false;
}

}  // namespace

std::expected<unsigned, std::string> tcp_peer_owner(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_length = sizeof(local);
  socklen_t peer_length = sizeof(peer);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return failure(msg::kPeerAddressUnreadable, errno);
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return failure(msg::kPeerAddressUnreadable, errno);
  }
  if (local.ss_family != peer.ss_family) return std::unexpected(std::string(msg::kPeerNotTcp));

  // Header and request travel as one block, and nlmsg_len covers both.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof(query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag this asks for the one socket that matches the id, not for a list.
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = static_cast<__u8>(local.ss_family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the request itself excludes no state; TIME_WAIT is sorted out in
  // the answer.
  query.request.idiag_states = ~0U;
  // The peer's socket sees the pair the other way round: its source is our peer.
  if (!put_address(peer, query.request.id.idiag_sport, query.request.id.idiag_src) ||
      !put_address(local, query.request.id.idiag_dport, query.request.id.idiag_dst)) {
    return std::unexpected(std::string(msg::kPeerNotTcp));
  }
  // The peer socket's cookie is unknown here; this value makes the kernel match by the addresses
  // and ports alone.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return failure(msg::kPeerLookupUnavailable, errno);
  sockaddr_nl kernel{};
  // nl_pid stays 0, which addresses the kernel itself.
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(diag.get(), &query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof(query))) return failure(msg::kPeerLookupUnavailable, errno);

  // The bytes are read through nlmsghdr pointers, hence the alignment. The array starts
  // uninitialized, and the loop below is bounded by the count received.
  alignas(nlmsghdr) std::array<char, 8192> answer;
  ssize_t received;
  do {
    received = ::recv(diag.get(), answer.data(), answer.size(), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return failure(msg::kPeerLookupUnavailable, errno);

  int length = static_cast<int>(received);
  for (auto* message = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(message, length);
       message = NLMSG_NEXT(message, length)) {
    if (message->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      // Error 0 is an acknowledgement and carries no result; real errors arrive as negative errno
      // values, so the sign is turned below.
      if (error->error == 0) continue;
      return failure(msg::kPeerNotFound, -error->error);
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    // The payload must hold a full inet_diag_msg before its fields are read.
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    // A connection in TIME_WAIT no longer has an owner to name.
    if (found->idiag_state == 6 /* TCP_TIME_WAIT */) break;
    return found->idiag_uid;
  }
  // Reached when the answer held no usable entry, a message was too short, or the connection was
  // in TIME_WAIT.
  return std::unexpected(std::string(msg::kPeerNotFound));
}

std::size_t descriptor_soft_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // The second test matters where size_t is narrower than rlim_t: the cast at the end would cut
  // the value off.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

// Trying a real open tests the process limit (EMFILE) and the system limit (ENFILE) together. A
// failure for another reason counts as false.
bool descriptors_exhausted() {
  UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return !probe.valid() && (errno == EMFILE || errno == ENFILE);
}

bool is_descriptor_shortage(std::string_view error_text) {
  for (int code : {EMFILE, ENFILE}) {
    // A substring search, because the system's text may follow a prefix, as in the "what: message"
    // form that failure() builds.
    if (error_text.find(os_error_message(code)) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace qv::platform
