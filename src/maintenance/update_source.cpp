/*
 * Works out once where this process gets its updates and judges each address against that
 * decision. update_source_for combines build constants, command-line switches and, in isolated
 * runs, an environment variable into an UpdateSource. validate_update_url later reads that source
 * to decide whether plain http is acceptable. Nothing here touches the network, and refusals are
 * returned as message text.
 */
#include "maintenance/update_source.hpp"

#include <algorithm>
#include <cctype>

#include "core/guarded_file.hpp"
#include "core/url_helper.hpp"
#include "core/utf8.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/update_inputs.hpp"
#include "platform/environment.hpp"

namespace qv::maintenance {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServerVariable = "QEL_VASK_UPDATE_SERVER_URL";
constexpr std::string_view kTestKeySwitch = "--update-test-key";
constexpr std::string_view kMarkerName = ".qel-tarn-vorna";
// The closing newline is part of the marker, because the file's content is compared whole.
constexpr std::string_view kMarkerContent = "isolated-tarn-vorna-v1\n";
constexpr std::uint64_t kKeyDocumentCap = 64 * 1024;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An empty text counts as blank too.
bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

bool holds_isolated_marker(const fs::path& data_root) {
  // The limit is one byte above the marker's length, so a file with anything after the marker
  // cannot compare equal. A read error and an absent result both count as no marker.
  auto marker = core::read_regular_file(data_root / kMarkerName, kMarkerContent.size() + 1);
  return marker && *marker && **marker == kMarkerContent;
}

// Like the program's other test overrides, the variable is read only in isolated
// runs: an installed program takes its update service from the build alone.
std::string configured_base_address(bool isolated) {
  // A value that is blank or not valid UTF-8 is passed over in favour of the build's address
  // rather than reported.
  if (auto value = platform::env_var(kServerVariable.data()); value && isolated) {
    if (core::is_valid_utf8(*value) && !blank(*value)) return *value;
  }
  return std::string(build::kStableUpdateUrl);
}

// The test key must lie inside the isolated root itself, so that a verification
// run can never be pointed at a key document elsewhere on the machine.
std::expected<std::string, std::string> read_test_key(const fs::path& data_root, const fs::path& document) {
  std::error_code ec;
  // Both paths are resolved before they are compared, so a link inside the root that leads outside
  // is judged by its target.
  const fs::path root = fs::weakly_canonical(data_root, ec);
  if (ec) return std::unexpected(std::string(msg::kTestKeyOutsideIsolated));
  const fs::path path = fs::weakly_canonical(fs::absolute(document, ec), ec);
  if (ec || !core::path_is_within(root, path) || core::same_path(root, path)) {
    return std::unexpected(std::string(msg::kTestKeyOutsideIsolated));
  }
  auto text = core::read_regular_file(path, kKeyDocumentCap);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(std::string(msg::kTestKeyUnreadable));
  return std::move(**text);
}

}  // namespace

std::expected<UpdateSource, std::string> update_source_for(const core::CommandLine& command_line,
                                                           const fs::path& data_root) {
  UpdateSource source;
  // The variable needs only "--vorna-root" with a value; the marker file matters for the test key
  // below.
  source.base_address = configured_base_address(command_line.arg_value("--vorna-root").has_value());
  source.download_host = std::string(build::kDownloadHost);
  source.key_document = std::string(build::kReleaseKeyDocument);
  source.loopback_http = command_line.has("--rpc") || command_line.has("--smoke");
  source.explicit_isolated = command_line.has("--vorna-root") && holds_isolated_marker(data_root);
  if (command_line.has(kTestKeySwitch)) {
    const auto document = command_line.arg_value(kTestKeySwitch);
    // A switch without a value is refused instead of ignored, so a run meant for a test key never
    // continues with the built-in one.
    if (!source.explicit_isolated || !document) return std::unexpected(std::string(msg::kTestKeyOutsideIsolated));
    auto key = read_test_key(data_root, *document);
    if (!key) return std::unexpected(key.error());
    source.key_document = std::move(*key);
  }
  return source;
}

std::expected<boost::urls::url, std::string> validate_update_url(std::string_view text, const UpdateSource& source) {
  auto parsed = core::parse_uri_strict(text);
  if (!parsed || !parsed->has_scheme() || !parsed->has_authority()) {
    return std::unexpected(std::string(msg::kUpdateUrlInvalid));
  }
  boost::urls::url url(*parsed);
  // Lower case first lets the comparisons below be plain text: "HTTPS" is accepted as "https", and
  // "LocalHost" counts as loopback.
  url.set_scheme(lower_ascii(url.scheme()));
  if (url.host_type() == boost::urls::host_type::name) url.set_encoded_host(lower_ascii(url.encoded_host()));
  if (url.encoded_host().empty()) return std::unexpected(std::string(msg::kUpdateUrlInvalid));
  if (!url.encoded_user().empty() || url.has_password()) {
    return std::unexpected(std::string(msg::kUpdateUrlNotAllowed));
  }
  if (url.scheme() == "https") return url;
  // Only these two spellings count, so the IPv6 loopback address is refused over http. The port is
  // not restricted.
  const bool loopback = url.encoded_host() == "127.0.0.1" || url.encoded_host() == "localhost";
  if (url.scheme() == "http" && source.loopback_http && loopback) return url;
  return std::unexpected(std::string(msg::kUpdateUrlNotAllowed));
}

// An empty base gives "/release.json", which validate_update_url refuses because it has no scheme.
std::string manifest_address(std::string_view base_address) {
  std::string address(base_address);
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address + "/release.json";
}

}  // namespace qv::maintenance
