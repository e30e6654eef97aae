#include "platform/socket_ready.hpp"

#include <poll.h>

namespace qv::platform {

SocketReadiness socket_ready_now(int socket, bool want_read, bool want_write) {
  pollfd entry{};
  entry.fd = socket;
  entry.events = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
  if (entry.events == 0 || ::poll(&entry, 1, 0) <= 0) return {};
  // An error or hang-up is reported as readiness so that the owner of the
  // socket reads it and learns what happened.
  const bool failed = (entry.revents & (POLLERR | POLLHUP)) != 0;
  return {want_read && ((entry.revents & POLLIN) != 0 || failed),
          want_write && ((entry.revents & POLLOUT) != 0 || failed)};
}

}  // namespace qv::platform
