/*
 * Builds the JSON texts that a verification run leaves behind and picks the check suite for it.
 * The document functions turn start-up measurements or a page's arguments into a string without
 * touching the disk; writing is the separate last step, so bad arguments are known before a file
 * is replaced. Page input is checked for shape and size, and a refusal comes back as a message
 * text in place of the document. The functions share no state.
 */
#include "shell/smoke_evidence.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "shell/desktop_messages.hpp"

namespace qv::shell {

namespace json = boost::json;

std::string_view check_suite_for(const std::vector<std::string>& args) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kRules{{
      {"--smoke-setup-update", "setup-update"},
      {"--smoke-setup-restart", "setup-update"},
      {"--smoke-reminders", "reminders"},
      {"--smoke-tray", "tray"},
      {"--smoke-performance", "performance"},
      {"--smoke-window-lifecycle", "window-lifecycle"},
      {"--smoke-theme", "theme"},
      {"--smoke-application-reset", "application-reset"},
      {"--smoke-renderer-restart", "renderer-restart"},
      {"--smoke-provider-switch", "provider-switch"},
      {"--smoke-routing", "routing"},
      {"--smoke-universal", "universal"},
  }};
  // The rules are searched in their order: "--smoke-tray" wins over a "--smoke-theme" given before it.
  for (const auto& [argument, suite] : kRules) {
    // The whole argument must match, so "--smoke-tray=1" selects nothing and falls through to
    // "general".
    if (std::find(args.begin(), args.end(), argument) != args.end()) return suite;
  }
  return "general";
}

std::string rfc3339_utc(std::chrono::system_clock::time_point instant) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch());
  // Floor, not truncation, keeps the remainder from 0 to 999,999,999 even before 1970: one
  // nanosecond before the epoch gives second -1 and nanos 999,999,999, printed as
  // 1969-12-31T23:59:59.999999999+00:00.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  std::int64_t nanos = (since_epoch - seconds).count();
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{std::chrono::sys_days(days)};
  const std::chrono::hh_mm_ss time{seconds - days};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  // The shortest exact group of digits is used, with leading zeros kept: 250 ms gives ".250",
  // 1,500 microseconds give ".001500", and a whole second gets no fraction.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  return text + "+00:00";
}

std::string startup_timings_document(const StartupTimings& timings, std::int64_t page_load_ms,
                                     std::chrono::system_clock::time_point opened_at, std::uint32_t pid) {
  json::object record{
      {"backendOpenMs", timings.backend_open_ms},
      {"backendReadyMs", timings.backend_ready_ms},
      {"openedAt", rfc3339_utc(opened_at)},
      {"pageLoadMs", page_load_ms},
      {"pid", pid},
      {"version", "1.0.0"},
  };
  return core::write_json(record);
}

std::expected<std::string, std::string> smoke_progress_document(const json::value& args) {
  const auto invalid = [] { return std::unexpected(std::string(msg::kSmokeProgressInvalid)); };
  const json::object* given = args.if_object();
  const json::value* checks = given != nullptr ? given->if_contains("checks") : nullptr;
  // Arguments that are not an object leave `checks` null, so they fail here together with a
  // missing list; this also makes `given` valid for the code below. 300 checks pass, 301 do not.
  if (checks == nullptr || !checks->is_array() || checks->get_array().size() > kMaxProgressChecks) return invalid();
  for (const auto& check : checks->get_array()) {
    if (!check.is_string() || check.get_string().size() > kMaxProgressCheckBytes) return invalid();
  }
  json::value pending(nullptr);
  // A missing `pending` and an explicit null both end up as null in the record; only another type
  // that is not a string is refused.
  if (const json::value* text = given->if_contains("pending"); text != nullptr && !text->is_null()) {
    if (!text->is_string()) return invalid();
    // A long pending text is shortened, unlike a long check, which refuses the whole record.
    pending = json::string(core::utf8_prefix(text->get_string(), kMaxPendingChars));
  }
  json::object record{{"checks", *checks}, {"passed", false}, {"pending", std::move(pending)}};
  return core::write_json(record);
}

std::expected<std::string, std::string> tray_report_document(const json::value& args) {
  const json::object* given = args.if_object();
  const json::value* report = given != nullptr ? given->if_contains("report") : nullptr;
  // Only an absent member is refused: a `report` that is null is still present and becomes the
  // text "null".
  if (report == nullptr) return std::unexpected(std::string(msg::kTrayReportMissing));
  std::string text = core::write_json(*report);
  // The limit counts the bytes of the written JSON, quotes and escapes included; exactly 16,384
  // still pass.
  if (text.size() > kMaxTrayReportBytes) return std::unexpected(std::string(msg::kTrayReportTooLarge));
  return text;
}

std::expected<void, std::string> write_evidence(const std::filesystem::path& data_root, std::string_view name,
                                                std::string_view content) {
  // Whoever waits for the file reads it as soon as it is there: it appears whole.
  return core::write_file_guarded(data_root / std::string(name), content);
}

}  // namespace qv::shell
