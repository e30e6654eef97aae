/*
 * Serves the app's pages and assets from a lookup, and gives HTML responses a content security
 * policy fitted to that page. The page's script hashes and an optional nonce are added to the base
 * policy. The same nonce is written into the body and the header, so the two have to be produced
 * together for each response.
 */
#include "shell/app_scheme.hpp"

#include <array>
#include <cstddef>

#include "core/base64.hpp"
#include "platform/random.hpp"

namespace qv::shell {

std::string page_policy(const std::vector<std::string>& script_hashes, std::optional<std::string_view> nonce) {
  std::string policy(kContentSecurityPolicy);
  // Once a list names a hash or a nonce, 'unsafe-inline' no longer lets an inline
  // script or style run: only the listed ones do.
  std::string hashes;
  for (const auto& hash : script_hashes) hashes += " '" + hash + "'";
  if (!hashes.empty()) {
    const std::string_view list = "script-src 'self' 'unsafe-inline'";
    // The base policy must contain this list word for word, because the insert position is
    // computed from where it is found. Each hash brings its own leading space.
    policy.insert(policy.find(list) + list.size(), hashes);
  }
  if (nonce) {
    const std::string_view list = "style-src 'self' 'unsafe-inline'";
    policy.insert(policy.find(list) + list.size(), " 'nonce-" + std::string(*nonce) + "'");
  }
  return policy;
}

std::string fresh_nonce() {
  std::array<std::byte, 16> bytes{};
  platform::fill_random(bytes);
  return core::encode_base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

desktop::SchemeResponse serve_app_request(const desktop::SchemeRequest& request, const AssetLookup& lookup,
                                          const std::function<std::string()>& nonce) {
  desktop::SchemeResponse response;
  std::string path = request.path;
  if (auto query = path.find('?'); query != std::string::npos) path.resize(query);
  // Runs after the query is cut, so "/?x=1" also leads to the index page.
  if (path.empty() || path == "/") path = "/index.html";
  // Other methods never reach the lookup and end in the same 404 as an unknown path.
  std::optional<AppAsset> asset = request.method == "GET" ? lookup(path) : std::nullopt;
  if (!asset) {
    response.status = 404;
    response.content_type = "text/plain";
    return response;
  }
  response.content_type = asset->content_type;
  response.body = std::move(asset->body);
  if (response.content_type.starts_with("text/html")) {
    std::optional<std::string> fresh;
    // An empty placeholder would match at every position, and the replacement loop would never
    // end.
    if (asset->nonce_placeholder && !asset->nonce_placeholder->empty()) {
      fresh = nonce();
      // The search resumes behind the inserted nonce, so inserted text is not scanned again.
      for (auto at = response.body.find(*asset->nonce_placeholder); at != std::string::npos;
           at = response.body.find(*asset->nonce_placeholder, at + fresh->size())) {
        response.body.replace(at, asset->nonce_placeholder->size(), *fresh);
      }
    }
    response.headers.emplace_back("Content-Security-Policy", page_policy(asset->inline_script_hashes, fresh));
  }
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

}  // namespace qv::shell
