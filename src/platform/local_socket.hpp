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
// none arrives before `deadline`.
std::expected<UniqueFd, int> accept_local(int listener, std::chrono::steady_clock::time_point deadline);

// A one-shot stop signal for a thread that sleeps in a socket wait: the waiting
// end becomes readable once the raising end is closed (or the pair dropped).
struct StopSignal {
  UniqueFd waiting_end;
  UniqueFd raising_end;
};
std::expected<StopSignal, int> make_stop_signal();
// Takes the next connection waiting on `listener` (close-on-exec), sleeping without
// a time limit; ECANCELED once `stop_fd` (a StopSignal's waiting end) is raised. A
// listener that does nothing costs no wake-up at all.
std::expected<UniqueFd, int> accept_local(int listener, int stop_fd);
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

// The poll(2) time-out that sleeps until `left` has passed: rounded up to whole
// milliseconds, since a wait rounded down to 0 would return at once and spin until
// the deadline.
int poll_timeout_ms(std::chrono::steady_clock::duration left);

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
