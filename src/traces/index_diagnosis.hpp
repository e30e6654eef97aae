#pragma once

// Compares index.json with the session files really in the trace root and says
// whether, and why, the index needs a repair. Reads everything, changes nothing.
// Callers hold the store mutex around it so that no append runs meanwhile.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qv::traces {

// {"rootPath", "indexPath", "indexStatus", "indexSha256", "indexedSessions",
//  "jsonlFiles", "missingIndexedFiles", "unindexedFiles", "staleIndexedFiles",
//  "usageRefreshFiles", "contentErrors", "needsRepair", "candidates"}
// What one session file holds: records that parse, restore and carry an "id" are
// valid, the others malformed; the "sessionId" of the first valid record that has
// one; {"error", "jsonlPath"} for every record whose content failed to restore.
struct SessionFileScan {
  std::uint64_t valid = 0;
  std::uint64_t malformed = 0;
  std::string session_id;
  boost::json::array content_errors;
};
// Reads the file line by line; each valid record, restored, goes to `on_record`.
// A file that vanished reads as empty; a file that cannot be read is a message.
std::expected<SessionFileScan, std::string> scan_session_file(
    const std::filesystem::path& path, const std::function<void(boost::json::object)>& on_record = {});

std::expected<boost::json::object, std::string> diagnose_trace_index(const std::filesystem::path& trace_root);

}  // namespace qv::traces
