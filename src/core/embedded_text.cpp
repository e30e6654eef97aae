/*
 * Unpacks zstd-compressed text, checks it against its declared length and for valid UTF-8, and
 * keeps the result or the error of the first request for all later ones.
 */
#include "core/embedded_text.hpp"

#include <zstd.h>

#include <memory>

#include "core/messages.hpp"
#include "core/utf8.hpp"

namespace qv::core {

std::expected<std::string, std::string> decode_embedded_text(const unsigned char* compressed,
                                                             std::size_t compressed_size,
                                                             std::uint64_t declared_size) {
  // Tested first, because the declared size decides how much memory is reserved below.
  if (declared_size > kEmbeddedTextCap) return std::unexpected(msg::kResourceTooLarge);

  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), &ZSTD_freeDStream);
  if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get()))) return std::unexpected(msg::kResourceBadFormat);
  // Limits the window to 2^24 bytes, 16 MiB, so a frame cannot demand a larger history buffer.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, 24))) {
    return std::unexpected(msg::kResourceWindowLimit);
  }

  // One byte past the declared length is read so that a longer stream is noticed.
  const std::size_t limit = static_cast<std::size_t>(declared_size) + 1;
  std::string text;
  text.reserve(static_cast<std::size_t>(declared_size));
  text.resize(limit);
  ZSTD_inBuffer input{compressed, compressed_size, 0};
  ZSTD_outBuffer output{text.data(), limit, 0};
  bool frame_ended = false;
  while (output.pos < output.size) {
    std::size_t rc = ZSTD_decompressStream(stream.get(), &output, &input);
    if (ZSTD_isError(rc)) return std::unexpected(msg::kResourceDecodeFailed);
    if (rc == 0) {
      frame_ended = true;
      break;
    }
    if (input.pos == input.size && output.pos < output.size) {
      // Input exhausted in the middle of a frame.
      return std::unexpected(msg::kResourceDecodeFailed);
    }
  }
  if (!frame_ended && output.pos < output.size) return std::unexpected(msg::kResourceDecodeFailed);
  // With 10 bytes declared the buffer has 11: a stream of 10 stops at position 10 and passes, a
  // longer one reaches 11 and fails, and one of 9 fails too.
  if (output.pos != declared_size) return std::unexpected(msg::kResourceLengthMismatch);
  text.resize(output.pos);
  if (!is_valid_utf8(text)) return std::unexpected(msg::kResourceNotUtf8);
  return text;
}

const std::expected<std::string, std::string>& embedded_text(EmbeddedText& text) {
  // One thread decodes while others wait. The returned reference lives as long as `text` does.
  std::call_once(text.once, [&] {
    text.slot.emplace(decode_embedded_text(text.compressed, text.compressed_size, text.declared_size));
  });
  return *text.slot;
}

}  // namespace qv::core
