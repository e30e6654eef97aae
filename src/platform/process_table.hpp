#pragma once

// The names of the programs that run on this machine, read from the process
// table without starting a process. A process that ends while the table is read
// is simply missing from the answer.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::platform {

// One name per process under `proc_root` (the kernel's "/proc" for the running
// program): the file name of its executable, or, where that link cannot be read
// (another user's process, a kernel thread), its command name. An errno when the
// table itself cannot be listed.
std::expected<std::vector<std::string>, int> running_program_names(const std::filesystem::path& proc_root = "/proc");

}  // namespace qv::platform
