/*
 * Judges header and query names by comparing them with fixed lists or by searching them for
 * telling fragments; the values are never looked at. The list comparison ignores ASCII case by
 * itself, while the fragment search is case-sensitive and relies on its callers to lower the name
 * first. No state is kept between calls.
 */
#include "core/http_headers.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/text.hpp"

namespace qv::core {

namespace {

template <std::size_t N>
bool listed(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view known) { return platform::iequals_ascii(name, known); });
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view part) { return text.find(part) != text.npos; });
}

// A query name as a server reads it: "%XY" is the byte XY, "+" a blank.
std::string decoded_query_name(std::string_view raw) {
  std::string name;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      unsigned code = 0;
      const char* first = raw.data() + i + 1;
      auto [end, ec] = std::from_chars(first, first + 2, code, 16);
      // Both digits must parse: "%4G" stops after one, so the percent sign stays as written and
      // the scan goes on with "4".
      if (ec == std::errc{} && end == first + 2) {
        name.push_back(static_cast<char>(code));
        i += 2;
        continue;
      }
    }
    name.push_back(raw[i] == '+' ? ' ' : raw[i]);
  }
  return name;
}

// The short names must match whole, because as fragments they would catch names such as "codec" or
// "design".
bool names_query_credential(const std::string& lowered) {
  return lowered == "code" || lowered == "sig" || lowered == "pwd" ||
         contains_any(lowered, {"key", "token", "secret", "password", "passwd", "auth", "signature", "credential"});
}

}  // namespace

bool is_named_credential_header(std::string_view name) { return listed(name, kCredentialHeaders); }

bool is_credential_header(std::string_view name) {
  if (is_named_credential_header(name) || platform::iequals_ascii(name, kAccountIdHeader)) return true;
  return contains_any(platform::lower_ascii(name), {"api-key", "apikey", "secret", "token", "password"});
}

// Decoding comes before lowering, since an escape can yield a capital: "%4Bey" becomes "Key" and
// then "key".
bool is_credential_query_name(std::string_view name) {
  return names_query_credential(platform::lower_ascii(name)) ||
         names_query_credential(platform::lower_ascii(decoded_query_name(name)));
}

bool is_hop_by_hop_header(std::string_view name) { return listed(name, kHopByHopHeaders); }

}  // namespace qv::core
