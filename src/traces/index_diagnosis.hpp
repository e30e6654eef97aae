#pragma once

// Compares index.json with the session files really in the trace root and says
// whether, and why, the index needs a repair. Reads everything, changes nothing.
// Callers hold the store mutex around it so that no append runs meanwhile.

#include <expected>
#include <filesystem>
#include <string>

#include <boost/json/object.hpp>

namespace qv::traces {

// {"rootPath", "indexPath", "indexStatus", "indexSha256", "indexedSessions",
//  "jsonlFiles", "missingIndexedFiles", "unindexedFiles", "staleIndexedFiles",
//  "usageRefreshFiles", "contentErrors", "needsRepair", "candidates"}
std::expected<boost::json::object, std::string> diagnose_trace_index(const std::filesystem::path& trace_root);

}  // namespace qv::traces
