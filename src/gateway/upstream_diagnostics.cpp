/*
 * Turns failed upstream calls into JSON records and appends them, one per line, to a log file that
 * is rotated by size. Each record starts with the same time and origin fields, then gains those of
 * its route and of the failure, either a transport error or an HTTP status. Error texts go through
 * redaction and addresses are reduced to an origin, in one route with a hash beside it, before the
 * record is handed to the sink. The sink carries the folder, an optional runner for blocking work
 * and the mutex that keeps the appends apart.
 */
#include "gateway/upstream_diagnostics.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/url_helper.hpp"
#include "gateway/upstream_messages.hpp"
#include "platform/append_file.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace qv::gateway {

namespace json = boost::json;

// Only stores its arguments; the folder is created by the first append. The sink is shared because
// a queued write holds its own reference and can outlast the caller's.
std::shared_ptr<UpstreamDiagnosticSink> make_upstream_diagnostic_sink(fs::path log_folder,
                                                                      BlockingRunner run_blocking) {
  auto sink = std::make_shared<UpstreamDiagnosticSink>();
  sink->log_folder = std::move(log_folder);
  sink->run_blocking = std::move(run_blocking);
  return sink;
}

namespace {

// Expects a lower-case scheme. The nullopt answer also tells url_origin that the scheme has no
// origin of the host and port kind.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

std::string url_origin(std::string_view text) {
  auto parsed = core::parse_uri_strict(text);
  if (!parsed) return msg::kInvalidUrl;
  const auto& url = *parsed;
  auto scheme = platform::lower_ascii(url.scheme());
  auto default_for_scheme = default_port(scheme);
  // Only the special schemes have a tuple origin; "file" and the rest are opaque.
  if (!default_for_scheme) return "null";
  if (!url.has_authority() || url.encoded_host().empty()) return msg::kInvalidUrl;

  std::string host;
  // Numeric hosts are written back from the parsed address, which gives different spellings of one
  // address the same text. The IPv6 text comes without brackets, so they are put back;
  // "[0:0:0:0:0:0:0:1]" becomes "[::1]".
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: host = url.host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: host = fmt::format("[{}]", url.host_ipv6_address().to_string()); break;
    case boost::urls::host_type::name: host = platform::lower_ascii(url.host()); break;
    default: return msg::kInvalidUrl;
  }
  std::string origin = fmt::format("{}://{}", scheme, host);
  // An address that ends in a bare colon has an empty port and is treated as having none.
  if (url.has_port() && !url.port().empty()) {
    auto port_text = url.port();
    // The length test comes first so that std::stoul cannot overflow; the second test then refuses
    // five-digit values such as 70000, which would be cut short by the 16-bit cast.
    if (port_text.size() > 5 || std::stoul(std::string(port_text)) > 65535) return msg::kInvalidUrl;
    auto port = static_cast<std::uint16_t>(std::stoul(std::string(port_text)));
    if (port != *default_for_scheme) origin += fmt::format(":{}", port);
  }
  return origin;
}

// Works in a fixed order: known secrets, then addresses, then "name=value" and bearer patterns,
// and the length limit last. Cutting earlier could split a secret and leave a piece that no longer
// matches. Secrets are replaced in list order, so when one contains another the caller must put
// the longer one first.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& secret : secrets) {
    // An empty string is found at every position without moving the search forward, so the loop
    // below would not end.
    if (secret.empty()) continue;
    std::string replaced;
    std::size_t from = 0;
    // The result is collected in a new string and the search goes on behind each hit, so inserted
    // markers are not searched again for the same secret.
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, from)) {
      replaced.append(out, from, at - from);
      replaced.append(msg::kRedacted);
      from = at + secret.size();
    }
    replaced.append(out, from, std::string::npos);
    out = std::move(replaced);
  }

  // Byte-wise matching: error texts need not be valid UTF-8.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  static const RE2 kUrl(R"re(https?://[^\s<>"')]+)re", options);
  static const RE2 kAssignment(R"re((?i)(bearer\s+|(?:api[_-]?key|token|password|secret)=)[^\s,;&]+)re", options);

  std::string origins;
  re2::StringPiece input(out);
  std::size_t position = 0;
  re2::StringPiece match;
  // A match holds at least the scheme, the slashes and one more character, so the position
  // advances on each round.
  while (position <= out.size() &&
         kUrl.Match(input, position, out.size(), RE2::UNANCHORED, &match, 1)) {
    // The match points into the searched text, which is why its offset is a pointer difference and
    // why that text must stay unchanged until the loop is done.
    auto start = static_cast<std::size_t>(match.data() - out.data());
    origins.append(out, position, start - position);
    origins.append(url_origin(std::string_view(match.data(), match.size())));
    position = start + match.size();
  }
  origins.append(out, std::min(position, out.size()), std::string::npos);
  out = std::move(origins);

  // The first group is put back, so the reader still sees what was removed: "token=abc&x=1"
  // becomes "token=[redacted]&x=1".
  RE2::GlobalReplace(&out, kAssignment, R"(\1[redacted])");

  // Keep the first 1024 characters, counting UTF-8 lead bytes.
  std::size_t characters = 0;
  // Continuation bytes are skipped, and the cut falls just before the lead byte of character 1025,
  // so no character is split. A text of 1024 two-byte characters keeps all its 2048 bytes.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (++characters > 1024) {
      out.resize(i);
      break;
    }
  }
  return out;
}

// Takes the values of all headers, not just the credential ones, so that any of them quoted in an
// error text can be redacted.
std::vector<std::string> header_value_texts(const UpstreamHeaderList& headers) {
  std::vector<std::string> out;
  for (const auto& field : headers) {
    if (is_header_text(field.value)) out.push_back(field.value);
  }
  return out;
}

namespace {

json::object base_record(std::string_view upstream_url, std::uint64_t start_ms) {
  auto now = core::now_unix_ms();
  json::object record;
  record["at"] = format_ms_rfc3339(now);
  // The wall clock can be set back during a request. The subtraction is unsigned and would wrap to
  // a huge number, so a start of 1000 and a present time of 990 gives 0.
  record["elapsedMs"] = now > start_ms ? now - start_ms : 0;
  record["upstreamOrigin"] = url_origin(upstream_url);
  record["version"] = 1;
  return record;
}

// Each text of the chain is redacted separately, so the limit of 1024 characters holds for each
// entry and not for the chain as a whole.
void add_error_fields(json::object& record, const UpstreamErrorInfo& error, const std::vector<std::string>& secrets) {
  record["timeout"] = error.timeout;
  record["connect"] = error.connect;
  record["requestBuild"] = error.request_build;
  json::array chain;
  // The error's own text and at most 8 causes.
  for (std::size_t i = 0; i < error.chain.size() && i < 9; ++i) chain.emplace_back(redact_secrets(error.chain[i], secrets));
  record["errorChain"] = std::move(chain);
}

// Request-id headers that are short tokens; anything else could carry data the log should not hold.
bool is_request_id_token(std::string_view value) {
  if (value.size() > 128) return false;
  for (char c : value) {
    // Explicit ranges keep the test independent of the locale and refuse spaces, control
    // characters and all non-ASCII bytes.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

json::object forwarding_diagnostic(std::string_view upstream_url, std::uint64_t start_ms) {
  auto record = base_record(upstream_url, start_ms);
  record["connectTimeoutMs"] = 8000;
  // The hash covers the whole address, so records of the same endpoint can be matched although
  // only the origin is readable.
  record["endpointHash"] = sha256_hex(upstream_url);
  record["protocol"] = "forwarding";
  record["readTimeoutMs"] = nullptr;
  return record;
}

json::object official_forwarding_diagnostic(std::string_view upstream_url, const UpstreamConnection& connection,
                                            std::string_view protocol, std::uint64_t start_ms,
                                            std::uint64_t sequence) {
  auto record = base_record(upstream_url, start_ms);
  record["connectTimeoutMs"] = 3000;
  record["connectionHash"] = sha256_hex(connection.id());
  record["official"] = connection.official;
  record["oauth"] = connection.oauth;
  record["protocol"] = protocol;
  record["readTimeoutMs"] = 90000;
  // The sequence number tells apart requests that start in the same millisecond: start 1000 with
  // sequence 7 gives "trace-1000-7".
  record["requestId"] = fmt::format("trace-{}-{}", start_ms, sequence);
  return record;
}

json::object forwarding_transport_record(const UpstreamErrorInfo& error, std::string_view upstream_url,
                                         std::uint64_t start_ms, std::string_view phase,
                                         const UpstreamHeaderList& request_headers) {
  auto record = forwarding_diagnostic(upstream_url, start_ms);
  record["event"] = "forwarding_transport_error";
  record["phase"] = phase;
  // Only a failure while reading the body implies that an answer had begun; any other phase text
  // gives false.
  record["httpResponseReceived"] = phase == "response-body";
  add_error_fields(record, error, header_value_texts(request_headers));
  return record;
}

void record_forwarding_error(const std::shared_ptr<UpstreamDiagnosticSink>& sink, const UpstreamErrorInfo& error,
                             std::string_view upstream_url, std::uint64_t start_ms, std::string_view phase,
                             const UpstreamHeaderList& request_headers) {
  // The record is built and redacted here, before the sink's runner gets it, so the queued write
  // does not depend on the caller's headers or error.
  write_upstream_diagnostic(sink, forwarding_transport_record(error, upstream_url, start_ms, phase, request_headers));
}

std::optional<json::object> forwarding_http_record(std::string_view upstream_url, std::uint64_t start_ms,
                                                   unsigned status) {
  // Client errors count on this route, whereas upstream_http_record starts at 500: a 404 gives a
  // record here and none there.
  if (status < 400 || status > 599) return std::nullopt;
  auto record = forwarding_diagnostic(upstream_url, start_ms);
  record["event"] = "forwarding_http_error";
  record["httpResponseReceived"] = true;
  record["status"] = status;
  return record;
}

json::object upstream_transport_record(const UpstreamErrorInfo& error, std::string_view upstream_url,
                                       const UpstreamConnection& connection, std::string_view protocol,
                                       std::uint64_t start_ms, std::uint64_t sequence, const UpstreamHeaderList& headers) {
  auto record = official_forwarding_diagnostic(upstream_url, connection, protocol, start_ms, sequence);
  record["event"] = "upstream_transport_error";
  record["httpResponseReceived"] = false;
  std::vector<std::string> secrets{connection.bearer_token()};
  for (auto& value : header_value_texts(headers)) {
    // A bearer value is listed both whole and as its bare token, because an error text may quote
    // either. The token must be taken out before the value is moved on the next line.
    if (value.starts_with("Bearer ")) secrets.push_back(value.substr(7));
    secrets.push_back(std::move(value));
  }
  // Longer first, so that a whole "Bearer <key>" goes before the bare key inside it.
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  add_error_fields(record, error, secrets);
  return record;
}

std::optional<json::object> upstream_http_record(std::string_view upstream_url, const UpstreamConnection& connection,
                                                 std::string_view protocol, std::uint64_t start_ms,
                                                 std::uint64_t sequence, unsigned status,
                                                 const UpstreamHeaderList& answer_headers) {
  if (status < 500 || status > 599) return std::nullopt;
  auto record = official_forwarding_diagnostic(upstream_url, connection, protocol, start_ms, sequence);
  record["event"] = "upstream_http_error";
  record["httpResponseReceived"] = true;
  record["status"] = status;
  for (std::string_view name : {"x-request-id", "x-oai-request-id", "cf-ray"}) {
    for (const auto& field : answer_headers) {
      if (!platform::iequals_ascii(field.name, name)) continue;
      if (is_request_id_token(field.value)) record[name] = field.value;
      // Only the first header of each name is looked at; if its value is refused, a later one of
      // the same name is not tried.
      break;
    }
  }
  return record;
}

// A null sink turns logging off. With a runner the write is handed over and the task's reference
// keeps the sink alive; without one it runs on the calling thread. The result of the append is
// dropped, so a failed write does not disturb the request.
void write_upstream_diagnostic(const std::shared_ptr<UpstreamDiagnosticSink>& sink, json::object record) {
  if (!sink) return;
  auto task = [sink, record = std::move(record)] { append_upstream_diagnostic(*sink, record); };
  if (sink->run_blocking) {
    sink->run_blocking(std::move(task));
  } else {
    task();
  }
}

namespace {

using Done = std::expected<void, std::string>;

// An absent file is accepted because the first append creates it; anything else that is not a
// regular file, such as a directory, is an error.
Done check_regular_or_absent(const fs::path& path) {
  auto info = platform::entry_info(path);
  if (!info) return std::unexpected(platform::os_error_message(info.error()));
  if (info->kind != platform::EntryKind::absent && info->kind != platform::EntryKind::regular) {
    return std::unexpected(std::string(msg::kDiagnosticPathNotRegular));
  }
  return {};
}

// Prepares and checks the folder, then both file paths, before it renames or writes anything, and
// stops at the first failure. The previous file is checked even when no rotation follows.
Done append_line(const fs::path& folder, const json::object& record) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  auto canonical = core::is_canonical_path(folder);
  if (!canonical) return std::unexpected(canonical.error());
  if (!*canonical) return std::unexpected(std::string(msg::kDiagnosticDirNotPhysical));
  if (auto restricted = core::restrict_to_current_user(folder, true); !restricted) return restricted;

  auto current = folder / kUpstreamErrorsFile;
  auto previous = folder / kUpstreamErrorsPreviousFile;
  if (auto checked = check_regular_or_absent(current); !checked) return checked;
  if (auto checked = check_regular_or_absent(previous); !checked) return checked;

  std::string line = core::write_json(record);
  line.push_back('\n');

  auto info = platform::entry_info(current);
  // The new line counts towards the limit: if that were 100 bytes, a file of 80 would take a line
  // of 20, but one of 90 would be rotated first. Rotation replaces the older previous file, so at
  // most two are kept. A line longer than the limit is still written whole.
  if (info && info->kind == platform::EntryKind::regular && info->size + line.size() > kUpstreamErrorsRotateBytes) {
    if (auto moved = platform::rename_replace(current, previous); !moved) {
      return std::unexpected(platform::os_error_message(moved.error()));
    }
    if (auto restricted = core::restrict_to_current_user(previous, false); !restricted) return restricted;
  }
  if (auto appended = platform::append_to_file(current, line); !appended) {
    return std::unexpected(platform::os_error_message(appended.error()));
  }
  // Repeated after each append, since the file may just have been created, either for the first
  // time or after a rotation.
  return core::restrict_to_current_user(current, false);
}

}  // namespace

bool append_upstream_diagnostic(UpstreamDiagnosticSink& sink, const json::object& record) {
  Done done;
  {
    // The lock spans the size check, the rename and the append. Otherwise two threads could both
    // decide to rotate, and the second would replace the full previous file with a nearly empty
    // one.
    std::lock_guard lock(sink.mutex);
    done = append_line(sink.log_folder, record);
  }
  if (!done) std::fputs(msg::kDiagnosticNotSaved, stderr);
  return done.has_value();
}

}  // namespace qv::gateway
