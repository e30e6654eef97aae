#pragma once

// The interface pages built into the program: every file the desktop windows
// load (pages, module chunks, style sheet, bridge, icon) and the page's CSP
// hashes. The table is made at build time from src/shell/web; nothing is read
// from disk at run time.
//
// Stable interface for the window shell:
//   - `find_asset("/index.html?x#y")` → the file: its bytes (texts decoded once;
//     all kept for the life of the process), its Content-Type value and, for a page,
//     the 'sha256-<base64>' source of each inline script, for the page's
//     Content-Security-Policy (script-src 'self' <hashes>);
//   - `asset_table()` lists every entry (the build's manifest order);
//   - fonts live in their own table, see fonts.hpp.
//
// What the pages expect of the window shell besides the files: a host object
// installed before any page script runs (a document-start user script),
//   window.__QEL_HOST__ = {
//     invoke(command, args) -> Promise   // resolves with the native result,
//                                        // rejects with the message text
//     listen(event, handler)             // handler({payload}) per interface event
//   };
// The main page's bridge (vorna-bridge.js) sends every operation as
// invoke("vorna_rpc", {method, args}); the tray and recovery pages do not load it.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/embedded_text.hpp"

namespace qv::shell {

struct Asset {
  // As listed in the table: "index.html", "app.js", "App-<hash>.js", ...
  std::string_view path;
  // The Content-Type value, e.g. "text/html; charset=utf-8".
  std::string_view mime;
  // 'sha256-<base64>' per inline script of a page, in page order; empty for other files.
  std::vector<std::string_view> inline_script_hashes;
  // The file's bytes; owned by the program and valid until it exits.
  std::string_view body;
};

// The pages of the windows, as named in the table.
inline constexpr std::string_view kMainPage = "index.html";
inline constexpr std::string_view kTrayPage = "tray.html";
inline constexpr std::string_view kRecoveryPage = "recovery.html";
inline constexpr std::string_view kLicensesPage = "licenses.html";
// licenses.html carries this in place of the style nonce the shell chooses.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QEL_STYLE_NONCE__";

// The file a request path names. The path may start with "/" and carry a query
// or fragment (neither is part of the name); names compare as exact bytes.
// Nothing for an unknown name; an error only when the built-in data is damaged.
std::expected<std::optional<Asset>, std::string> find_asset(std::string_view path);

std::span<const core::EmbeddedAsset> asset_table();

}  // namespace qv::shell
