#pragma once

// Where an isolated verification run keeps a window's web-view data: a folder of
// the isolated root chosen by the window's purpose. Every window of such a run
// (main, tray menu, dashboard, licences, recovery) asks here, so a folder that was
// swapped for a link can never send the web engine's files elsewhere.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::core {

// The folder for `purpose` ("restart-webview", "ephemeral-webview", "viewer-webview",
// "licenses-webview", "tray-webview" or "recovery-webview") inside the canonical
// `root`. The folder may not exist yet (the caller creates it); when it exists it
// is a real folder. A link or anything else in its place is refused and left alone.
std::expected<std::filesystem::path, std::string> isolated_webview_dir(const std::filesystem::path& root,
                                                                       std::string_view purpose);

}  // namespace qv::core
