#pragma once

// The embedded font table and the "qel-font" scheme's answers. Each font is kept
// exactly as built (WOFF2) under the name "<sha256 of its bytes>.woff2", and the
// pages address it as font_url_base() + name.

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/embedded_text.hpp"

namespace qv::shell {

std::span<const core::EmbeddedFile> font_table();

// The address the style sheet names the fonts under, as the build chose it.
std::string_view font_url_base();

// The font bytes a request path names: "/fonts/" followed by a name of the
// table, compared as exact bytes. Nothing for any other path.
std::optional<std::string_view> find_embedded_font(std::string_view path);

using Header = std::pair<std::string_view, std::string_view>;

// Both answers carry exactly these headers, in this order.
inline constexpr std::array<Header, 3> kFontResponseHeaders{{
    {"Content-Type", "font/woff2"},
    {"Access-Control-Allow-Origin", "*"},
    {"Cache-Control", "public, max-age=31536000, immutable"},
}};

struct FontResponse {
  int status = 404;
  std::span<const Header> headers = kFontResponseHeaders;
  // The font's bytes straight from the program's read-only data; empty for 404.
  std::string_view body;
};

// The answer to one request of the font scheme: 200 with the font for a GET of
// a known name, 404 with no body for anything else. The URL's query and
// fragment are not part of the path.
FontResponse serve_embedded_font(std::string_view method, std::string_view url);

}  // namespace qv::shell
