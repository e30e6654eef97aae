#pragma once

// Local stream sockets in the abstract namespace: a name that no file stands
// for, so nothing stale stays behind when a process ends and no path length
// limit applies. Any local user can connect to an abstract name, so both ends
// ask the kernel who the peer is (SO_PEERCRED) and refuse another user.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace qv::platform {

// Listens on the abstract `name`. A name already held by any process gives
// EADDRINUSE, which makes the first listener the only one.
std::expected<UniqueFd, int> listen_abstract(std::string_view name, int backlog = 64);
// Takes the next connection waiting on `listener` (close-on-exec); ETIMEDOUT when
// none arrives before `deadline`, so that an accept loop can notice it is to stop.
std::expected<UniqueFd, int> accept_local(int listener, std::chrono::steady_clock::time_point deadline);
// Ends the writing side of a connection, so that the peer reads its end.
void shutdown_writing(int fd);
// Ends both sides: a read blocked on `fd` in another thread returns at once.
void shutdown_both(int fd);
// Connects to the abstract `name` (blocking, close-on-exec).
std::expected<UniqueFd, int> connect_abstract(std::string_view name);

// The uid of the process that opened the other end of the connected local socket `fd`.
std::expected<unsigned, int> local_peer_uid(int fd);
// True when the peer is this process's own effective user.
bool peer_is_same_user(int fd);

// Writes all of `bytes` before `deadline`; false on failure or time-out (errno then
// holds the cause, ETIMEDOUT for the time-out).
bool write_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

struct ReadOutcome {
  std::string bytes;
  bool timed_out = false;
  int error = 0;  // errno of a failed read
};
// Reads until the peer closes, `max_bytes` have arrived, or `deadline` passes.
// With `stop_at_newline` the read also ends right after the first line feed.
ReadOutcome read_until(int fd, std::size_t max_bytes, std::chrono::steady_clock::time_point deadline,
                       bool stop_at_newline);

}  // namespace qv::platform
