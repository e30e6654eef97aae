#pragma once

// Running a helper program directly (posix_spawn, never through a shell), its
// standard streams on /dev/null, in a process group of its own so that a child
// that overstays its time is ended with everything it started.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace qv::platform {

struct ChildOutcome {
  bool timed_out = false;
  int exit_code = 0;  // -1 when ended by a signal
};

// `argv[0]` is looked up in PATH. Blocks the calling thread up to `limit`; a
// message when the program could not be started.
std::expected<ChildOutcome, std::string> run_child(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit);

}  // namespace qv::platform
