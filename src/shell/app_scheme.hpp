#pragma once

// The application scheme: the embedded pages as the web views load them, each HTML
// page with the content-security policy, its own inline-script hash and, for the
// licence page, a fresh nonce for its one inline style.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host.hpp"

namespace qv::shell {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data: qel-font: http://qel-font.localhost; img-src 'self' data: blob:; "
    "connect-src ipc: http://ipc.localhost";

// One embedded file as the table gives it.
struct AppAsset {
  std::string body;  // decompressed
  std::string content_type;
  // 'sha256-<Base64>' of each inline script of a page; empty for other files.
  std::vector<std::string> inline_script_hashes;
  // The text in the page that a fresh nonce replaces in each answer; none: no nonce.
  std::optional<std::string> nonce_placeholder;
};

using AssetLookup = std::function<std::optional<AppAsset>(std::string_view path)>;

// The policy of one page: the script list extended by the page's hashes, the style
// list by the nonce.
std::string page_policy(const std::vector<std::string>& script_hashes, std::optional<std::string_view> nonce);

// A fresh nonce: 16 random bytes in Base64.
std::string fresh_nonce();

// Serves one request of the scheme; a path that the table does not hold, or a
// method other than GET, is answered 404.
desktop::SchemeResponse serve_app_request(const desktop::SchemeRequest& request, const AssetLookup& lookup,
                                          const std::function<std::string()>& nonce = fresh_nonce);

}  // namespace qv::shell
