#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// One entry of an embedded asset table (qv_embed_text TABLE): a file served by
// path, its MIME type, the CSP hashes ('sha256-<base64>', space-separated) of a
// page's inline scripts, and its bytes: a text compressed like any other, or
// (text null) binary bytes kept as built.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view mime;
  std::string_view inline_script_hashes;
  EmbeddedText* text;
  std::string_view raw;
};

// A file kept exactly as it was built (fonts are compressed already), served
// straight from the program's read-only data.
struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

// The decoded text (or the message it failed with), decoding on first use.
const std::expected<std::string, std::string>& embedded_text(EmbeddedText& text);

}  // namespace qv::core
