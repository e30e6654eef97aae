#pragma once

// The embedded interface as the shell's schemes serve it: the pages of the
// application scheme and the fonts of the font scheme.

#include <optional>
#include <string_view>

#include "desktop/host.hpp"
#include "shell/app_scheme.hpp"

namespace qv::shell {

// The table's file at `path` ("/index.html"), decompressed, with its page's
// inline-script hash; none when the table has no such file.
std::optional<AppAsset> embedded_page_asset(std::string_view path);

// One request of the font scheme.
desktop::SchemeResponse serve_font_request(const desktop::SchemeRequest& request);

}  // namespace qv::shell
