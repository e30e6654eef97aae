#include "core/subscription_url_capture.hpp"

#include <filesystem>
#include <string_view>

#include <boost/url/parse.hpp>

#include "core/guarded_file.hpp"
#include "core/url_helper.hpp"
#include "platform/environment.hpp"
#include "platform/fs.hpp"

namespace qv::core {
namespace {

namespace fs = std::filesystem;

// An account home's folder name: "claude-" followed by ASCII letters, digits and "-".
bool is_account_home_name(std::string_view name) {
  constexpr std::string_view kPrefix = "claude-";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  for (char c : name.substr(kPrefix.size())) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

bool is_subscription_url_file(const fs::path& target) {
  // The environment comes from whoever started this process: only the address file
  // of an existing account home, reached without links or "..", may be written.
  if (!target.is_absolute() || target.filename() != "opened-url") return false;
  const fs::path home = target.parent_path();
  if (!is_account_home_name(home.filename().native())) return false;
  if (home.parent_path().filename() != "claude-subscription-homes") return false;
  auto canonical = is_canonical_path(home);
  if (!canonical || !*canonical) return false;
  auto entry = platform::entry_info(target);
  return entry && (entry->kind == platform::EntryKind::absent || entry->kind == platform::EntryKind::regular);
}

int capture_subscription_url(const std::string& url) {
  auto file = platform::env_var("QEL_AUTH_URL_FILE");
  if (!file) return 1;
  const fs::path target(*file);
  if (!is_subscription_url_file(target)) return 1;

  auto parsed = parse_uri_strict(url);
  if (!parsed) return 1;
  const auto scheme = parsed->scheme();
  const bool accepted = scheme == "https" || (scheme == "http" && parsed->encoded_host() == "127.0.0.1");
  if (!accepted) return 1;

  // Opened without following a link and created owner-only.
  return platform::write_file_truncate(target, url) ? 0 : 1;
}

}  // namespace qv::core
