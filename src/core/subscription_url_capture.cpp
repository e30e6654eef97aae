#include "core/subscription_url_capture.hpp"

#include <filesystem>
#include <string_view>

#include <boost/url/parse.hpp>

#include "platform/environment.hpp"
#include "platform/fs.hpp"

namespace qv::core {
namespace {

namespace fs = std::filesystem;

bool has_component(const fs::path& path, std::string_view name) {
  for (const auto& part : path) {
    if (part == name) return true;
  }
  return false;
}

}  // namespace

int capture_subscription_url(const std::string& url) {
  auto file = platform::env_var("QEL_AUTH_URL_FILE");
  if (!file) return 1;
  const fs::path target(*file);
  if (target.filename() != "opened-url" || !has_component(target, "claude-subscription-homes")) return 1;

  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return 1;
  const auto scheme = parsed->scheme();
  const bool accepted = scheme == "https" || (scheme == "http" && parsed->encoded_host() == "127.0.0.1");
  if (!accepted) return 1;

  return platform::write_file_truncate(target, url) ? 0 : 1;
}

}  // namespace qv::core
