#include "gateway/upstream_request_types.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "platform/text.hpp"

namespace qv::gateway {

std::string_view RequestHead::path() const {
  std::string_view view(target);
  return view.substr(0, view.find('?'));
}

std::string_view RequestHead::query() const {
  std::string_view view(target);
  auto mark = view.find('?');
  return mark == std::string_view::npos ? std::string_view{} : view.substr(mark + 1);
}

std::string UpstreamConnection::text(std::string_view key) const {
  auto it = settings.find(key);
  if (it == settings.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

std::optional<std::string> header_text_value(const UpstreamHeaderList& headers, std::string_view name) {
  for (const auto& field : headers) {
    if (!platform::iequals_ascii(field.name, name)) continue;
    if (!is_header_text(field.value)) return std::nullopt;
    return field.value;
  }
  return std::nullopt;
}

}  // namespace qv::gateway
