#pragma once

namespace qv::platform {

struct SocketReadiness {
  bool readable = false;
  bool writable = false;
};

// Whether a socket can be read or written right now, without waiting. Lets an
// edge-triggered event loop tell when a library left data unread (or room to
// write unused) and must be driven again before the next edge arrives.
SocketReadiness socket_ready_now(int socket, bool want_read, bool want_write);

}  // namespace qv::platform
