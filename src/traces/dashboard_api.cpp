/*
 * Answers the dashboard's requests from the trace store: the page itself, the theme, the overview
 * state, and the routes below one session. serve_dashboard_request takes the store mutex, matches
 * the path and hands over to one helper per route; an error text travels back unchanged through
 * std::expected. Two routes receive the lock itself so that they can release it before slow work,
 * namely opening a folder and building a session page. Deleting a session keeps the mutex and
 * works under a writer lease as well. The theme and language setters change the store first and
 * then send an event to the connected pages.
 */
#include "traces/dashboard_api.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/url/parse_query.hpp>

#include "core/clock.hpp"
#include "core/embedded_text.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "platform/child_process.hpp"
#include "platform/fs.hpp"
#include "traces/classification.hpp"
#include "traces/dashboard_pages.hpp"
#include "traces/digests.hpp"
#include "traces/messages.hpp"
#include "traces/retention.hpp"
#include "traces/session_files.hpp"
#include "traces/usage_aggregates.hpp"
#include "traces/writer_lease.hpp"
#include "resources/dashboard_page.hpp"
#include "resources/dashboard_self_check.hpp"

namespace qv::traces {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kSessionPrefix = "/api/session/";
constexpr std::string_view kRevealSuffix = "/reveal";
constexpr auto kFolderOpenWait = std::chrono::seconds(30);
// Only asks whether the session has a file manager service: a bus that cannot
// tell soon counts as none.
constexpr auto kFileManagerProbeWait = std::chrono::seconds(6);

bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// The self-check script of the verification mode and the call that picks its check
// by switch, the first present in this order winning.
std::expected<std::string, std::string> self_check_script(const std::vector<std::string>& args) {
  // The check name is one of four literals, so it can be put between quotes without escaping. With
  // "--smoke-theme" alone the text ends in qelSelfCheck.run("theme"); and without a companion
  // switch it asks for "general".
  const auto& script = core::embedded_text(resources::dashboard_self_check);
  if (!script) return std::unexpected(script.error());
  std::string_view check = "general";
  if (has_arg(args, "--smoke-performance")) {
    check = "performance";
  } else if (has_arg(args, "--smoke-window-lifecycle")) {
    check = "window-lifecycle";
  } else if (has_arg(args, "--smoke-theme")) {
    check = "theme";
  }
  return *script + "\nqelSelfCheck.run(\"" + std::string(check) + "\");";
}

// Counts matches that do not overlap, since the search resumes behind the last one: "aa" is found
// once in "aaa". `part` must not be empty, or the position would not advance.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

json::object theme_answer(const TraceStore& store) {
  return json::object{{"theme", store.theme}, {"language", store.interface_language}};
}

bool is_count(const json::value* value) { return core::as_count(value).has_value(); }

// Adds a total that is a non-negative integer; anything else counts as 0.
void add_tokens(json::object& combined, const json::value* tokens) {
  // The sum is written back even when nothing was added. A total that was missing or not a count
  // therefore becomes a number as soon as one entry passes through here.
  const std::uint64_t add = core::as_count(tokens).value_or(0);
  const std::uint64_t have = core::as_count(combined.if_contains("totalTokens")).value_or(0);
  combined["totalTokens"] = have + add;
}

// Returns the stored summaries, followed by one combined entry for usage that belongs to no listed
// summary object. The combined total comes from the native entries or, when there is no such list,
// from the stored total; legacy totals are added in both cases. Native tokens of 100 and 50 with a
// legacy total of 25 give 175.
json::array usage_summaries(const json::value& index) {
  const json::value* usage_only = core::member(index, "usageOnly");
  json::array list;
  if (const json::array* summaries = core::as_array(core::member(usage_only, "summaries"))) {
    for (const auto& item : *summaries) {
      if (item.is_object()) list.push_back(item);
    }
  }
  json::object combined{{"source", "unknown"}, {"totalTokens", 0}, {"usageByModel", json::object{}}};
  const json::array* native = core::as_array(core::member(usage_only, "nativeUsage"));
  if (native != nullptr) {
    for (const auto& item : *native) {
      add_tokens(combined, core::member(item, "tokens"));
      json::value copy = item;
      if (copy.is_object()) {
        // A known cost that is absent or null falls back to `costUsd`, so the snapshot built from
        // this entry carries the cost under the key `knownCostUsd`. If both are missing the value
        // is null, not 0.
        const json::value* known = copy.get_object().if_contains("knownCostUsd");
        if (known == nullptr || known->is_null()) copy.get_object()["knownCostUsd"] = core::member_or_null(item, "costUsd");
      }
      // The entry is dressed up as a trace record, with model, usage and cost snapshot in their
      // usual places, so that add_model_usage can group it by model like a real one.
      json::value record = json::object{{"request", json::object{{"model", core::member_or_null(item, "modelId")}}},
                                        {"usage", json::object{{"totalTokens", core::member_or_null(item, "tokens")}}},
                                        {"costSnapshot", std::move(copy)}};
      add_model_usage(combined["usageByModel"], record);
    }
  } else {
    // Without a native list the stored total is taken over as it is. If that is missing too, the
    // key is removed, so an unknown total is not shown as 0.
    const json::value* total = core::member(usage_only, "totalTokens");
    if (total != nullptr) {
      combined["totalTokens"] = *total;
    } else {
      combined.erase("totalTokens");
    }
  }
  if (const json::array* legacy = core::as_array(core::member(usage_only, "legacy"))) {
    for (const auto& item : *legacy) add_tokens(combined, core::member(item, "totalTokens"));
  }
  const json::value* total = combined.if_contains("totalTokens");
  // The combined entry is listed when its total is a count above 0, or when native entries exist
  // even though their tokens add up to 0. is_count must come first, because the optional is
  // dereferenced right after it.
  const bool nonzero = total != nullptr && is_count(total) && *core::as_count(total) != 0;
  if (nonzero || (native != nullptr && !native->empty())) list.push_back(std::move(combined));
  // get_object() holds for each element: stored items were filtered to objects above, and the
  // combined entry is one. The detailed lists are dropped from the answer, while the totals stay.
  for (auto& summary : list) {
    for (const char* key : {"nativeUsage", "dailyUsage", "recentRatePoints"}) summary.get_object().erase(key);
  }
  return list;
}

std::expected<DashboardAnswer, std::string> json_answer(const json::value& value) {
  return DashboardAnswer{core::write_json(value), std::string(kJson)};
}

// Accepts `clearUsage` at most once, with the value 0 or 1. Leaving it out means false. A key
// without a value, any other value, or a repeated key such as clearUsage=1&clearUsage=1 is an
// error, so usage is not cleared on an ambiguous request.
std::expected<bool, std::string> read_clear_usage(std::string_view query) {
  std::vector<std::string> values;
  if (!query.empty()) {
    auto params = boost::urls::parse_query(query);
    if (!params) return std::unexpected(msg::kInvalidClearUsage);
    boost::urls::encoding_opts plus;
    plus.space_as_plus = true;
    for (auto param : *params) {
      if (param.key.decode(plus) == "clearUsage") values.push_back(param.has_value ? param.value.decode(plus) : "");
    }
  }
  if (values.empty()) return false;
  if (values.size() == 1 && values.front() == "1") return true;
  if (values.size() == 1 && values.front() == "0") return false;
  return std::unexpected(msg::kInvalidClearUsage);
}

std::expected<DashboardAnswer, std::string> delete_dashboard_session(TraceStore& store, std::string_view id,
                                                                     std::string_view query) {
  // The query is read before the lease is taken, so a malformed request fails without touching the
  // store.
  auto clear_usage = read_clear_usage(query);
  if (!clear_usage) return std::unexpected(clear_usage.error());
  auto lease = TemporaryLease::take(store);
  if (!lease) return std::unexpected(lease.error());
  // The lease check, the index check and the deletion run in this order inside one lambda, so
  // their failures meet in a single place below. The lease object stays in scope until the
  // function returns and thus outlives the deletion.
  auto deleted = [&]() -> std::expected<bool, std::string> {
    if (auto verified = verify_trace_writer_lease(*store.writer_lease); !verified) return std::unexpected(verified.error());
    if (auto unchanged = check_trace_index_unchanged(store); !unchanged) return std::unexpected(unchanged.error());
    return delete_trace_sessions(store, id, *clear_usage);
  }();
  if (!deleted) {
    // A failure here also becomes the store's blocking error, but only while the gateway is
    // running; otherwise just the caller hears of it.
    if (store.gateway_running) store.blocking_error = deleted.error();
    return std::unexpected(deleted.error());
  }
  return json_answer(json::object{{"ok", *deleted}});
}

std::expected<DashboardAnswer, std::string> reveal_session_folder(TraceStore& store, std::unique_lock<std::mutex>& lock,
                                                                  std::string_view id, const DashboardShell& shell) {
  auto log = find_session_file(store, id);
  // Looking up the log needs the store, opening the folder does not. The mutex is released here
  // because the file manager may take many seconds, and the store is not used after this line.
  lock.unlock();
  if (!log) return std::unexpected(log.error());
  std::error_code error;
  const fs::path canonical = fs::canonical(*log, error);
  if (error) return std::unexpected(std::string(msg::kLogFileUnreachable) + core::io_error_text(error.value()));
  // The root directory is its own parent, so the second test refuses a path that has no real
  // folder above it.
  if (!canonical.has_parent_path() || canonical.parent_path() == canonical) return std::unexpected(msg::kLogFolderInvalid);
  // The opener handed in by the shell has priority; the desktop route is used only when none was
  // set.
  std::function<std::expected<void, std::string>(const fs::path&)> opener = shell.open_in_explorer;
  if (!opener) opener = [](const fs::path& folder) { return open_folder_with_desktop(folder); };
  if (auto opened = opener(canonical.parent_path()); !opened) return std::unexpected(opened.error());
  return json_answer(json::object{{"ok", true}});
}

}  // namespace

std::string theme_script_json(std::string_view theme) {
  return core::write_script_json(json::value(theme));
}

std::expected<std::string, std::string> render_dashboard_page(std::string_view page, std::string_view theme,
                                                              const std::vector<std::string>& process_args) {
  // Exactly one marker is required. With none the theme would be lost, and with two the second
  // would stay in the page.
  if (count_of(page, kThemeMarker) != 1) return std::unexpected(msg::kDashboardThemeMarker);
  std::string text(page);
  const std::string script = "<script>window.__QEL_NATIVE_VIEWER_THEME__=" + theme_script_json(theme) + ";</script>";
  text.replace(text.find(kThemeMarker), std::string_view(kThemeMarker).size(), script);
  if (has_arg(process_args, "--smoke")) {
    // The self-check goes in front of the first closing body tag; 7 is the length of that tag,
    // which the replacement puts back. A page without the tag is returned without the script.
    if (auto body = text.find("</body>"); body != std::string::npos) {
      auto self_check = self_check_script(process_args);
      if (!self_check) return std::unexpected(self_check.error());
      text.replace(body, 7, "<script>" + *self_check + "</script></body>");
    }
  }
  return text;
}

json::object build_dashboard_state(TraceStore& store) {
  json::object state = theme_answer(store);
  // Theme and language are already in `state`, from theme_answer. `traces` stays an empty array
  // here, as the records themselves are served by the session route.
  state["active"] = store.gateway_running;
  state["rootPath"] = store.trace_root.string();
  state["generatedAt"] = format_ms_rfc3339(core::now_unix_ms());
  state["sessions"] = list_trace_sessions(store);
  state["usageSummaries"] = usage_summaries(store.index.without_sessions());
  state["traces"] = json::array{};
  state["storage"] = json::object{{"rootPath", store.trace_root.string()},
                                  {"totalBytes", trace_root_size(store.trace_root)},
                                  {"maxBytes", store.detail_limit_bytes}};
  return state;
}

std::expected<void, std::string> open_folder_with_desktop(const fs::path& folder) {
  return open_folder_with_desktop(folder, kFolderOpenWait);
}

std::expected<void, std::string> open_folder_with_desktop(const fs::path& folder, std::chrono::milliseconds wait) {
  std::error_code error;
  // The resolved path is absolute, so it starts with a slash and cannot be read as an option by
  // the program that receives it.
  const fs::path canonical = fs::canonical(folder, error);
  if (error) return std::unexpected(std::string(msg::kFolderUnreachable) + core::io_error_text(error.value()));
  if (!fs::is_directory(canonical, error)) return std::unexpected(msg::kNotAFolder);
  // The desktop's file manager service opens the folder itself when the session
  // has one (it also starts on demand); otherwise the desktop's opener decides.
  auto service = platform::run_child({"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                                      "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                      "org.freedesktop.DBus.Peer.Ping"},
                                     kFileManagerProbeWait);
  // The probe counts only if the child ran, finished in time and exited with 0. Its own reply
  // timeout of 5 seconds lies below the 6 second wait, so dbus-send normally reports a silent
  // service itself.
  const bool has_file_manager = service && !service->timed_out && service->exit_code == 0;
  std::vector<std::string> request = {"xdg-open", canonical.string()};
  if (has_file_manager) {
    // ShowFolders expects URIs, hence the conversion of the path. With --print-reply the command
    // waits for the service's answer, so a refused call shows in the exit code.
    request = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
               "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowFolders",
               "array:string:" + platform::file_uri(canonical), "string:"};
  }
  auto ran = platform::run_child(request, wait);
  if (!ran) return std::unexpected(std::string(msg::kFolderOpenNotSubmitted) + ran.error());
  // The timeout is tested before the exit code, so that a child that did not finish is reported as
  // such.
  if (ran->timed_out) return std::unexpected(msg::kFolderOpenTimeout);
  if (ran->exit_code != 0) return std::unexpected(std::string(msg::kFolderOpenFailed) + std::to_string(ran->exit_code));
  return {};
}

std::expected<DashboardAnswer, std::string> serve_dashboard_request(std::string_view method, std::string_view path,
                                                                     std::string_view query,
                                                                     const TraceStoreHandle& store,
                                                                     const DashboardShell& shell) {
  std::unique_lock lock(store->mutex);
  if (path == "/" || path == "/dashboard" || path == "/index.html") {
    const auto& document = core::embedded_text(resources::dashboard_page);
    if (!document) return std::unexpected(document.error());
    auto page = render_dashboard_page(*document, store->theme, shell.process_args);
    if (!page) return std::unexpected(page.error());
    return DashboardAnswer{std::move(*page), std::string(kHtml)};
  }
  if (path == "/api/theme") return json_answer(theme_answer(*store));
  if (path == "/api/state") return json_answer(build_dashboard_state(*store));
  if (path.starts_with(kSessionPrefix)) {
    // The reveal suffix is tested before the method: "/api/session/abc/reveal" gives the id "abc"
    // and needs POST, so a DELETE on that path is refused instead of deleting anything. Without
    // the suffix, methods other than DELETE lead to the session page.
    std::string_view rest = path.substr(kSessionPrefix.size());
    if (rest.ends_with(kRevealSuffix)) {
      if (method != "POST") return std::unexpected(msg::kMethodNotAllowed);
      return reveal_session_folder(*store, lock, rest.substr(0, rest.size() - kRevealSuffix.size()), shell);
    }
    if (method == "DELETE") return delete_dashboard_session(*store, rest, query);
    auto page = build_session_page(rest, query, *store, lock);
    if (!page) return std::unexpected(page.error());
    return DashboardAnswer{std::move(*page), std::string(kJson)};
  }
  return std::unexpected(msg::kNotFound);
}

std::string theme_event_text(const json::object& payload) {
  // The empty line ends the event. Compact JSON escapes line breaks inside strings, so one data
  // line is enough.
  return "event: theme\ndata: " + core::write_json(json::value(payload)) + "\n\n";
}

void set_dashboard_theme(TraceStore& store, std::string theme) {
  // The store is set before the event goes out, so a page that reacts by asking for the theme gets
  // the new value.
  store.theme = std::move(theme);
  store.events.send(theme_event_text(json::object{{"theme", store.theme}}));
}

void set_dashboard_language(TraceStore& store, std::string language) {
  store.interface_language = std::move(language);
  store.events.send(
      theme_event_text(json::object{{"theme", store.theme}, {"language", store.interface_language}}));
}

}  // namespace qv::traces
