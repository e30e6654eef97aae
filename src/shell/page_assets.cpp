/*
 * Turns embedded files and fonts into the response types the desktop host's schemes use, copying
 * bodies and header texts into strings the response owns.
 */
#include "shell/page_assets.hpp"

#include "shell/assets.hpp"
#include "shell/fonts.hpp"

namespace qv::shell {

std::optional<AppAsset> embedded_page_asset(std::string_view path) {
  auto found = find_asset(path);
  // A failed lookup and a lookup that found no file both end as none.
  if (!found || !*found) return std::nullopt;
  const Asset& asset = **found;
  AppAsset served;
  served.body = std::string(asset.body);
  served.content_type = std::string(asset.mime);
  for (auto hash : asset.inline_script_hashes) served.inline_script_hashes.emplace_back(hash);
  // Only the licences page carries a nonce placeholder.
  if (asset.path == kLicensesPage) served.nonce_placeholder = std::string(kStyleNoncePlaceholder);
  return served;
}

desktop::SchemeResponse serve_font_request(const desktop::SchemeRequest& request) {
  const FontResponse font = serve_embedded_font(request.method, request.uri);
  desktop::SchemeResponse response;
  response.status = font.status;
  for (const auto& [name, value] : font.headers) {
    // The content type has a field of its own in the response, so it is kept out of the header
    // list.
    if (name == "Content-Type") {
      response.content_type = std::string(value);
    } else {
      response.headers.emplace_back(std::string(name), std::string(value));
    }
  }
  response.body = std::string(font.body);
  return response;
}

}  // namespace qv::shell
