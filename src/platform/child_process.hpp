#pragma once

// Running a helper program directly (posix_spawn, never through a shell), in a
// process group of its own so that a child that overstays its time is ended
// with everything it started.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace qv::platform {

struct ChildOutcome {
  bool timed_out = false;
  int exit_code = 0;  // -1 when ended by a signal
};

// `argv[0]` is looked up in PATH, standard streams on /dev/null. Blocks the
// calling thread up to `limit`; a message when the program could not be started.
std::expected<ChildOutcome, std::string> run_child(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit);

enum class ChildStream { null, pipe };

struct ChildSpec {
  // `argv[0]` is the program: a path when it holds a slash, else looked up in PATH.
  std::vector<std::string> argv;
  // Applied over this process's environment: removals first, then settings.
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> remove_env;
  // Where the child starts; empty keeps this process's working folder.
  std::string working_directory;
  ChildStream input = ChildStream::null;
  ChildStream output = ChildStream::null;
  ChildStream error = ChildStream::null;
};

// One running child with the parent's ends of its pipes. Dropping the handle
// while the child lives ends its whole group (SIGTERM, then SIGKILL after a
// short grace) and reaps it, so no child outlives the task that started it.
class Child {
 public:
  static std::expected<Child, std::string> spawn(const ChildSpec& spec);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The parent's ends; invalid when that stream was not a pipe.
  UniqueFd& input() { return input_; }
  UniqueFd& output() { return output_; }
  UniqueFd& error() { return error_; }

  // Writes all of `bytes` to the child's input; false on any failure (closed pipe included).
  bool write_all(std::string_view bytes);

  // The exit code (-1 when ended by a signal) once the child has ended within `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Ends the child's group and reaps it; true when the child was seen ending
  // (also when it had already ended).
  bool terminate();
  // Ends the child's whole group at once (SIGKILL, no grace), also what it left
  // running after it ended itself, then reaps the child.
  void kill_tree();
  bool reaped() const { return reaped_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd error_;
};

// Reads what a pipe holds, waiting up to `wait` for the first bytes: at most
// `max` bytes, an empty string at the end of the stream, nullopt when nothing
// came in time, or the errno of a failed read.
std::expected<std::optional<std::string>, int> read_pipe(int fd, std::size_t max, std::chrono::milliseconds wait);

}  // namespace qv::platform
