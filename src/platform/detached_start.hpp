#pragma once

// Starting a program that must outlive the one starting it (an updater, or the
// replaced program it restarts): a session and process group of its own, so no
// signal sent to the starter's group reaches it, standard streams on /dev/null,
// and nothing ends it when the starter lets go of it.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// For a program this process started: its exit code (-1 when ended by a signal)
// once it has ended, reaping it; nullopt while it runs.
std::optional<int> started_program_exit_code(pid_t pid);

}  // namespace qv::platform
