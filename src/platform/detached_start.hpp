#pragma once

// Starting a program that must outlive the one starting it (an updater, or the
// replaced program it restarts): a session and process group of its own, so no
// signal sent to the starter's group reaches it, standard streams on /dev/null,
// and nothing ends it when the starter lets go of it.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace qv::platform {

struct DetachedStart {
  // What the program sees as its arguments; argv[0] is also what runs unless
  // `exec_fd` is given.
  std::vector<std::string> argv;
  // Runs the file open on this descriptor rather than argv[0], so the bytes that
  // run are the bytes that were checked through it, whatever the path names now.
  int exec_fd = -1;
  // Empty keeps this process's working folder.
  std::filesystem::path working_directory;
  // Set over this process's environment.
  std::vector<std::pair<std::string, std::string>> set_env = {};
};

// The started program's pid, or why it could not be started (errno value).
std::expected<pid_t, int> start_detached(const DetachedStart& start);

// The same, with the program's standard output a pipe to this process: the
// program's pid and this end of the pipe.
struct DetachedWithOutput {
  pid_t pid = -1;
  UniqueFd output;
};
std::expected<DetachedWithOutput, int> start_detached_with_output(const DetachedStart& start);

// The first line a started program writes (without its line end), read until
// `deadline`; nothing when the deadline passes or the output ends or fails first.
std::optional<std::string> read_first_line(int fd, std::chrono::steady_clock::time_point deadline);

// Ends a program this process started, with everything in its process group,
// and waits for it.
void kill_started_program(pid_t pid);

// For a program this process started: its exit code (-1 when ended by a signal)
// once it has ended, reaping it; nullopt while it runs.
std::optional<int> started_program_exit_code(pid_t pid);

}  // namespace qv::platform
