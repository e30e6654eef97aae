#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace qv::core {

// A text resource stored in the program as one zstd frame. Its slot is filled on
// first use and kept for the life of the process, so each text decodes at most once.
struct EmbeddedText {
  const unsigned char* compressed = nullptr;
  std::size_t compressed_size = 0;
  std::uint64_t declared_size = 0;

  std::once_flag once{};
  std::optional<std::expected<std::string, std::string>> slot{};
};

inline constexpr std::uint64_t kEmbeddedTextCap = 16 * 1024 * 1024;

std::expected<std::string, std::string> decode_embedded_text(const unsigned char* compressed,
                                                             std::size_t compressed_size,
                                                             std::uint64_t declared_size);

// The decoded text (or the message it failed with), decoding on first use.
const std::expected<std::string, std::string>& embedded_text(EmbeddedText& text);

}  // namespace qv::core
