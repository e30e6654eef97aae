#pragma once

// What an isolated verification run ("--vorna-root" and "--smoke") leaves in its
// data folder for the tool that drives it: the start-up timing record (every
// run), the check script's progress and report, and the tray page's inspection
// report. Every object is written with its members in ascending name order.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace qv::shell {

inline constexpr std::string_view kStartupTimingsFile = "startup-timings.json";
inline constexpr std::string_view kSmokeProgressFile = "native-smoke-progress.json";
inline constexpr std::string_view kSmokeReportFile = "native-smoke.json";
inline constexpr std::string_view kTraySmokeFile = "tray-smoke.json";

inline constexpr std::size_t kMaxProgressChecks = 300;
inline constexpr std::size_t kMaxProgressCheckBytes = 1024;
inline constexpr std::size_t kMaxPendingChars = 256;
inline constexpr std::size_t kMaxTrayReportBytes = 16 * 1024;

// The check script a verification run evaluates in the main page: the suite of
// the first rule the arguments match (exact arguments), else "general".
std::string_view check_suite_for(const std::vector<std::string>& args);

// What start-up measured, handed to the main page-load hook.
struct StartupTimings {
  std::chrono::steady_clock::time_point started{};
  std::int64_t backend_open_ms = 0;
  std::int64_t backend_ready_ms = 0;
};

// UTC as RFC 3339 with a "+00:00" offset and as many fractional digits as the
// instant needs (none, 3, 6 or 9).
std::string rfc3339_utc(std::chrono::system_clock::time_point instant);

// The compact timing record.
std::string startup_timings_document(const StartupTimings& timings, std::int64_t page_load_ms,
                                     std::chrono::system_clock::time_point opened_at, std::uint32_t pid);

// The progress record {"checks", "passed": false, "pending"} from the command's
// arguments; "无效隔离验证进度" for too many or too long checks or a bad shape.
std::expected<std::string, std::string> smoke_progress_document(const boost::json::value& args);

// The tray page's report from `vorna_tray`'s arguments, compact.
std::expected<std::string, std::string> tray_report_document(const boost::json::value& args);

// One whole-file write into the data folder, replacing what was there at once
// (a reader never sees it half written); the error's text on failure.
std::expected<void, std::string> write_evidence(const std::filesystem::path& data_root, std::string_view name,
                                                std::string_view content);

}  // namespace qv::shell
