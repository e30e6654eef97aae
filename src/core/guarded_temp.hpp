#pragma once

// The temporary a guarded write goes through (see guarded_file.hpp) is also the
// lock between two writers of one target. One left from before the program
// started belongs to a writer that died before its rename and is cleared; any
// other refuses the write, and the refusal names it.

#include <filesystem>
#include <string>

namespace qv::core {

std::string temp_exists_message(const std::filesystem::path& temp);

// Removes `temp` when it is a dead writer's leftover (a regular file last changed
// before this program started); true when it was removed.
bool clear_dead_writers_temporary(const std::filesystem::path& temp);

// Test hook of isolated verification runs: the process stops itself just before the
// `ordinal`-th guarded rename from now (counting from 1), so that a test can kill it
// between writing a temporary and renaming it. 0 switches it off.
void stop_before_rename_for_test(unsigned ordinal);

}  // namespace qv::core
