#pragma once

// The two file routines that every reader of another tool's configuration shares:
// the configuration import and the imported subscription accounts, which read the
// login documents that other applications keep. Such files belong to the user's
// other tools: they are only read, never created or changed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/json/value.hpp>

namespace qv::core {

// Configuration files of other tools larger than this are not read.
inline constexpr std::uint64_t kImportFileCap = 8 * 1024 * 1024;

// Whether `path` lies inside `folder`: false unless it begins with the folder
// component by component, and false with any ".." component. A path that exists
// is judged again on the canonical forms of both, so that a link inside the
// folder cannot lead out of it; a path that does not exist yet is inside when its
// text is.
bool is_path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The whole file as JSON, or the message that the user sees.
std::expected<boost::json::value, std::string> read_import_json_file(const std::filesystem::path& path);

}  // namespace qv::core
