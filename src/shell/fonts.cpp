/*
 * Answers a font request by cutting the file name out of the request path and looking it up in the
 * built-in font table. A wrong method, an unparsable URL or an unknown name each yields the
 * default response, a 404.
 */
#include "shell/fonts.hpp"

#include <boost/url/parse.hpp>

#include "resources/shell_assets.hpp"
#include "shell/font_url_base.hpp"

namespace qv::shell {

namespace {
constexpr std::string_view kFontPrefix = "/fonts/";
}

std::span<const core::EmbeddedFile> font_table() {
  return {resources::shell_assets_fonts, resources::shell_assets_font_count};
}

std::string_view font_url_base() { return kFontUrlBase; }

std::optional<std::string_view> find_embedded_font(std::string_view path) {
  if (!path.starts_with(kFontPrefix)) return std::nullopt;
  const std::string_view name = path.substr(kFontPrefix.size());
  // A linear scan of about a hundred names: no index is worth building.
  for (const auto& font : font_table()) {
    if (font.name == name) return font.bytes;
  }
  return std::nullopt;
}

FontResponse serve_embedded_font(std::string_view method, std::string_view url) {
  if (method != "GET") return {};
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return {};
  // The path is compared still percent-encoded, so a name spelled with escapes matches nothing.
  auto font = find_embedded_font(parsed->encoded_path());
  if (!font) return {};
  return {200, kFontResponseHeaders, *font};
}

}  // namespace qv::shell
