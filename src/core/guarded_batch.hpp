#pragma once

// Several guarded writes made durable together, for a store that writes a batch
// of its files at once and would otherwise sync a folder after every one of them.

#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/guarded_file.hpp"

namespace qv::core {

// Each file as write_file_guarded, in order, each with its own result; each folder
// is synced once after the last rename into it, so the renames are durable
// together when the call returns.
std::vector<Done> write_files_guarded(std::span<const std::pair<fs::path, std::string_view>> files);

}  // namespace qv::core
