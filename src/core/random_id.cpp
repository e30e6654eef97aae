/*
 * Turns bytes from the platform's random source into printable identifiers, using libsodium's
 * encoders for hexadecimal and base64 text.
 */
#include "core/random_id.hpp"

#include <sodium.h>

#include <array>
#include <span>
#include <vector>

#include "core/language.hpp"
#include "platform/random.hpp"

namespace qv::core {

std::string random_hex(std::size_t byte_count) {
  std::vector<unsigned char> bytes(byte_count);
  platform::fill_random(std::as_writable_bytes(std::span(bytes)));
  // sodium_bin2hex also writes a terminating zero, so the buffer has one character more, dropped
  // afterwards: 18 bytes take 37 and leave 36.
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
  // The length macro counts the terminator as well: 16 bytes reserve 23 characters and the text is
  // cut to 22.
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  platform::fill_random(std::as_writable_bytes(std::span(bytes)));
  // Byte 6 gets 4 as its high digit (0xAB becomes 0x4B) and byte 8 gets 10 as its top two bits
  // (0xFF becomes 0xBF).
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  text.reserve(36);
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
    text += format_hex_byte(bytes[index]);
  }
  return text;
}

}  // namespace qv::core
