#include "shell/page_assets.hpp"

namespace qv::shell {

std::optional<AppAsset> embedded_page_asset(std::string_view) { return std::nullopt; }

desktop::SchemeResponse serve_font_request(const desktop::SchemeRequest&) {
  desktop::SchemeResponse response;
  response.status = 404;
  return response;
}

}  // namespace qv::shell
