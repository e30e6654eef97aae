#include "core/random_id.hpp"

#include <sodium.h>

#include <array>
#include <vector>

#include "core/language.hpp"
#include "platform/random.hpp"

namespace qv::core {

std::string random_hex_id() {
  std::array<std::byte, 18> bytes;
  platform::fill_random(bytes);
  std::string id;
  id.reserve(36);
  for (std::byte b : bytes) id += format_hex_byte(static_cast<std::uint8_t>(b));
  return id;
}

std::string random_token(std::size_t byte_count) {
  std::vector<unsigned char> bytes(byte_count);
  platform::fill_random(std::as_writable_bytes(std::span(bytes)));
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string text(sodium_base64_ENCODED_LEN(byte_count, variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

}  // namespace qv::core
