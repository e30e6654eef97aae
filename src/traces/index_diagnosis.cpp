/*
 * Reports how index.json differs from the session files beside it. The index is read and hashed,
 * each .jsonl file is scanned into a candidate, and the two sides are then matched by path. The
 * scan can also hand its valid records to a callback, so a caller can replay them in the same
 * pass. A damaged index is only a status in the report, whereas a file or folder that cannot be
 * read ends the diagnosis with an error text.
 */
#include "traces/index_diagnosis.hpp"

#include <cerrno>
#include <fstream>

#include <boost/json/array.hpp>

#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "platform/fs.hpp"
#include "traces/content_store.hpp"
#include "traces/cost_snapshot.hpp"
#include "traces/digests.hpp"
#include "traces/json_access.hpp"
#include "traces/trace_store.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;

// The versions must match exactly, so a higher number asks for a refresh just as a lower one does.
// One native usage snapshot without "costComplete" is enough to mark the whole summary.
bool outdated_usage(const json::value& summary) {
  if (as_count(member(&summary, "usageNormalizationVersion")) != 2u) return true;
  if (as_count(member(&summary, "costSnapshotVersion")) != 1u) return true;
  if (const json::array* native = as_array(member(&summary, "nativeUsage"))) {
    for (const auto& snapshot : *native) {
      if (needs_price_correction(snapshot) || !member(&snapshot, "costComplete")) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<SessionFileScan, std::string> scan_session_file(
    const fs::path& path, const std::function<void(json::object)>& on_record) {
  SessionFileScan scan;
  // Read line by line: a long session is never loaded whole.
  std::ifstream in(path, std::ios::binary);
  // A failed open is an error only if something exists at the path; an absent file falls through
  // and yields an empty scan.
  if (!in) {
    auto info = platform::entry_info(path);
    if (!info) return std::unexpected(core::io_error_text(info.error()));
    if (info->kind != platform::EntryKind::absent) return std::unexpected(core::io_error_text(errno ? errno : EIO));
  }
  bool id_known = false;
  std::string line;
  while (in && std::getline(in, line)) {
    // Blank lines, including those with a CRLF ending, count neither as valid nor as malformed.
    if (line.empty() || line == "\r") continue;
    auto parsed = core::parse_json(line);
    if (!parsed) {
      ++scan.malformed;
      continue;
    }
    auto resolved = resolve_trace_content(path, *parsed);
    if (!resolved) {
      ++scan.malformed;
      scan.content_errors.push_back(json::object{{"error", resolved.error()}, {"jsonlPath", path.string()}});
      continue;
    }
    if (!as_string(member(&*resolved, "id"))) {
      ++scan.malformed;
      continue;
    }
    ++scan.valid;
    // The search goes on past valid records with an empty or missing "sessionId" until one names
    // the session.
    if (!id_known) {
      scan.session_id = as_string(member(&*resolved, "sessionId")).value_or("");
      id_known = !scan.session_id.empty();
    }
    // The record is moved out here, so whatever the scan needs from it must be read before this
    // line.
    if (on_record && resolved->is_object()) on_record(std::move(resolved->get_object()));
  }
  // The loop ends on a read error as well as at the end of the file; without this test a half-read
  // file would pass for a short one.
  if (in.bad()) return std::unexpected(core::io_error_text(errno ? errno : EIO));
  return scan;
}

std::expected<json::object, std::string> diagnose_trace_index(const fs::path& trace_root) {
  const fs::path index_path = trace_root / kIndexFileName;
  auto read = core::read_regular_file(index_path, core::kGuardedTargetCap);
  if (!read) return std::unexpected(read.error());
  // A missing index does not ask for a repair by itself: with no session files there is nothing to
  // rebuild, and otherwise their paths turn up as unindexed.
  std::string status = "missing";
  std::string hash;
  json::array indexed;
  if (*read) {
    // Hashed before parsing, so an invalid index has its digest in the report too.
    hash = sha256_hex(**read);
    auto parsed = core::parse_json(**read);
    if (parsed && as_array(member(&*parsed, "sessions"))) {
      status = "valid";
      indexed = *as_array(member(&*parsed, "sessions"));
    } else {
      status = "invalid";
    }
  }

  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(trace_root, ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(core::io_error_text(ec.value()));
    if (it->path().extension() != ".jsonl") continue;
    auto info = platform::entry_info(it->path());
    if (!info) return std::unexpected(core::io_error_text(info.error()));
    if (info->kind == platform::EntryKind::directory || info->kind == platform::EntryKind::link) continue;
    files.push_back(it->path());
  }

  std::uint64_t jsonl_files = 0;
  json::array content_errors, candidates;
  for (const auto& path : files) {
    auto scan = scan_session_file(path);
    if (!scan) return std::unexpected(scan.error());
    ++jsonl_files;
    for (auto& error : scan->content_errors) content_errors.push_back(std::move(error));
    const std::uint64_t valid = scan->valid, malformed = scan->malformed;
    std::string session_id = std::move(scan->session_id);
    // A file without a valid record is counted in "jsonlFiles" but becomes no candidate, so it is
    // reported neither as unindexed nor as stale.
    if (valid == 0) continue;
    // Derived from the file name alone, so the same file gets the same id in each diagnosis.
    if (session_id.empty()) session_id = "session-" + sha256_hex(path.filename().string()).substr(0, 24);
    candidates.push_back(json::object{{"id", session_id},
                                      {"jsonlPath", path.string()},
                                      {"validRecords", valid},
                                      {"malformedRecords", malformed}});
  }

  json::array missing, unindexed, stale, refresh;
  for (const auto& summary : indexed) {
    if (auto path = as_string(member(&summary, "jsonlPath"))) {
      auto info = platform::entry_info(fs::path(*path));
      // A path whose entry cannot be examined counts as missing, as does one that is now a folder
      // or a link.
      if (!info || info->kind != platform::EntryKind::regular) missing.push_back(json::string(*path));
    }
    if (outdated_usage(summary)) refresh.push_back(value_or_null(member(&summary, "jsonlPath")));
  }
  for (const auto& candidate : candidates) {
    const json::value& path = value_or_null(member(&candidate, "jsonlPath"));
    // More than one summary may name the same path, so all are checked; a single differing count
    // makes the file stale, for instance a "traceCount" of 5 against 6 valid records.
    bool named = false, differs = false;
    for (const auto& summary : indexed) {
      if (value_or_null(member(&summary, "jsonlPath")) != path) continue;
      named = true;
      // One count comes from parsed text and the other from an unsigned counter. Boost.JSON
      // compares integers by value, so signed 5 equals unsigned 5.
      if (value_or_null(member(&summary, "traceCount")) != value_or_null(member(&candidate, "validRecords"))) {
        differs = true;
      }
    }
    if (!named) unindexed.push_back(path);
    if (differs) stale.push_back(path);
  }

  const bool needs_repair = !refresh.empty() || !content_errors.empty() || !unindexed.empty() || !missing.empty() ||
                            !stale.empty() || status == "invalid";
  return json::object{{"rootPath", trace_root.string()},
                      {"indexPath", index_path.string()},
                      {"indexStatus", status},
                      {"indexSha256", hash},
                      {"indexedSessions", indexed.size()},
                      {"jsonlFiles", jsonl_files},
                      {"missingIndexedFiles", std::move(missing)},
                      {"unindexedFiles", std::move(unindexed)},
                      {"staleIndexedFiles", std::move(stale)},
                      {"usageRefreshFiles", std::move(refresh)},
                      {"contentErrors", std::move(content_errors)},
                      {"needsRepair", needs_repair},
                      {"candidates", std::move(candidates)}};
}

}  // namespace qv::traces
