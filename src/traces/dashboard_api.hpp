#pragma once

// The blocking side of the trace dashboard: the page, its preferences, the
// overview of the trace store, opening a session's folder, deleting a session and
// the session pages. Runs on the pool for blocking work, never on a network
// thread, and answers (body, content type) or a message text that the server
// turns into a 404 error answer.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "traces/trace_store.hpp"

namespace qv::traces {

inline constexpr const char* kThemeMarker = "<!--qel-native-viewer-theme-->";

// What the dashboard uses of the desktop shell, handed in by the program.
struct DashboardShell {
  // "/fonts/" + a built-in font file name -> its bytes; none for any other path.
  std::function<std::optional<std::string>(std::string_view path)> find_embedded_font;
  // Shows a folder in the file manager; a message when that did not happen.
  std::function<std::expected<void, std::string>(const std::filesystem::path& folder)> open_in_explorer;
  // The process arguments: "--smoke" and its companions choose the self-check script.
  std::vector<std::string> process_args;
};

struct DashboardAnswer {
  std::string body;
  std::string content_type;
};

std::expected<DashboardAnswer, std::string> serve_dashboard_request(std::string_view method, std::string_view path,
                                                                     std::string_view query,
                                                                     const TraceStoreHandle& store,
                                                                     const DashboardShell& shell);

// The page with the theme script in place of its marker (and the self-check script with "--smoke").
std::expected<std::string, std::string> render_dashboard_page(std::string_view page, std::string_view theme,
                                                              const std::vector<std::string>& process_args);
// The theme as a JSON string that cannot end a script element.
std::string theme_script_json(std::string_view theme);

// Store mutex held.
boost::json::object build_dashboard_state(TraceStore& store);

// The dashboard pages follow the application's theme and language: each sets the
// store's copy (store mutex held) and tells every connected event stream, with
// {theme} after a theme change and {theme, language} after a language change.
void set_dashboard_theme(TraceStore& store, std::string theme);
void set_dashboard_language(TraceStore& store, std::string language);
// "event: theme\ndata: <compact JSON>\n\n".
std::string theme_event_text(const boost::json::object& payload);

// Opens `folder` through the session's FileManager1 service when it has one, else
// with xdg-open (never through a shell), and waits at most `wait` (30 seconds
// unless given) for the request to report.
std::expected<void, std::string> open_folder_with_desktop(const std::filesystem::path& folder);
std::expected<void, std::string> open_folder_with_desktop(const std::filesystem::path& folder,
                                                          std::chrono::milliseconds wait);

}  // namespace qv::traces
