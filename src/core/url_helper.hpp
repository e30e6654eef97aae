#pragma once

// http and https addresses as the program compares them: the sign-ins' allow-lists
// and the Codex configuration's loopback and origin checks. One parse on Boost.URL,
// so that every caller agrees on what the host and the origin of an address are.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>
#include <boost/url/url_view.hpp>

namespace qv::core {

// boost::urls::parse_uri, refusing what Boost.URL 1.81 misreads: a host that begins
// with a dotted IPv4 address ("http://127.0.0.1.example.com/") comes back as that
// address followed by a path without its leading "/", while a browser or libcurl
// connects to the whole name. Every host check therefore parses through here.
boost::system::result<boost::urls::url_view> parse_uri_strict(std::string_view text);

struct HttpUrl {
  std::string scheme;  // "http" or "https", lower case
  // Lower case; an IPv6 literal keeps its brackets ("[::1]"). Never empty.
  std::string host;
  // The port written in the address; nullopt when absent or the scheme's default.
  std::optional<std::uint16_t> port;
  std::string path;  // as written (percent-encoded); "/" when absent
  bool has_user_info = false;
  bool has_query = false;
  bool has_fragment = false;

  // scheme "://" host [":" port], without a trailing slash.
  std::string origin() const;
  // The port in use: the written one, else 80 or 443.
  std::uint16_t effective_port() const;
};

// An absolute http(s) address with a host. Other schemes, a missing or empty host,
// a host that is not ASCII after decoding and an unparsable port are refused.
std::expected<HttpUrl, std::string> parse_http_url(std::string_view text);

}  // namespace qv::core
