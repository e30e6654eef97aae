#include "core/url_helper.hpp"

#include <boost/url/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/messages.hpp"
#include "platform/text.hpp"

namespace qv::core {
namespace {

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

std::string HttpUrl::origin() const {
  // Appended piece by piece: g++ 12 at -O2 reports a false -Wrestrict overlap for
  // `"literal" + std::string&&` here.
  std::string out = scheme;
  out += "://";
  out += host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

std::uint16_t HttpUrl::effective_port() const { return port.value_or(default_port(scheme)); }

boost::system::result<boost::urls::url_view> parse_uri_strict(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return parsed;
  // After an authority the path is empty or starts with "/"; anything else means the
  // parser stopped reading the host too early.
  std::string_view path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') {
    boost::system::error_code misread = boost::urls::error::not_a_base;
    return misread;
  }
  return parsed;
}

std::expected<HttpUrl, std::string> parse_http_url(std::string_view text) {
  auto parsed = parse_uri_strict(text);
  if (!parsed) return std::unexpected(std::string(msg::kUrlInvalid));
  const boost::urls::url_view& url = *parsed;

  HttpUrl out;
  out.scheme = platform::lower_ascii(url.scheme());
  if (out.scheme != "http" && out.scheme != "https") return std::unexpected(std::string(msg::kUrlNotHttp));
  if (!url.has_authority()) return std::unexpected(std::string(msg::kUrlInvalid));

  std::string host;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv6:
    case boost::urls::host_type::ipvfuture:
      host += '[';
      host += url.host_address();
      host += ']';
      break;
    default:
      host = url.host_address();  // percent-decoded
      break;
  }
  if (host.empty()) return std::unexpected(std::string(msg::kUrlInvalid));
  for (unsigned char c : host) {
    if (c >= 0x80 || c < 0x21) return std::unexpected(std::string(msg::kUrlHostNotAscii));
  }
  out.host = platform::lower_ascii(host);

  if (url.has_port()) {
    std::string_view digits = url.port();
    if (digits.empty()) {
      // "host:" names no port: the scheme's default.
    } else {
      std::uint32_t number = 0;
      for (char c : digits) {
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
        if (number > 65535) return std::unexpected(std::string(msg::kUrlInvalid));
      }
      if (number != default_port(out.scheme)) out.port = static_cast<std::uint16_t>(number);
    }
  }
  out.path = url.encoded_path();
  // As a browser reads it: an address with a host always has at least the path "/".
  if (out.path.empty()) out.path.push_back('/');
  out.has_user_info = url.has_userinfo();
  out.has_query = url.has_query();
  out.has_fragment = url.has_fragment();
  return out;
}

}  // namespace qv::core
