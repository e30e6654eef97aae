#include "core/random_id.hpp"

#include <sodium.h>

#include <span>
#include <vector>

#include "platform/random.hpp"

namespace qv::core {

std::string random_hex(std::size_t byte_count) {
  std::vector<unsigned char> bytes(byte_count);
  platform::fill_random(std::as_writable_bytes(std::span(bytes)));
  std::string hex(byte_count * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  return hex;
}

std::string random_hex_id() { return random_hex(18); }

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
