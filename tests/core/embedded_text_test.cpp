/*
 * Feeds the embedded-text decoder zstd frames that are compressed on the spot, each together with
 * a declared length, and checks the text or the exact refusal. It then reads one built-in resource
 * through embedded_text, which decodes on first use and afterwards returns the same object.
 */
#include "core/embedded_text.hpp"

#include <zstd.h>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/messages.hpp"
#include "resources/readiness.hpp"

namespace qv::core {
namespace {

// The buffer starts at the worst-case size, so one call is enough, and is then cut to the bytes
// written. The checksum flag appends a checksum of the content; the damage test relies on it when
// it changes the last byte.
std::string compress(std::string_view text) {
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
  std::size_t size = ZSTD_compress2(ctx, frame.data(), frame.size(), text.data(), text.size());
  ZSTD_freeCCtx(ctx);
  EXPECT_FALSE(ZSTD_isError(size));
  frame.resize(size);
  return frame;
}

// Passes the length separately from the frame, so a test can declare one that does not fit.
std::expected<std::string, std::string> decode(const std::string& frame, std::uint64_t declared) {
  return decode_embedded_text(reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), declared);
}

TEST(DecodeEmbeddedText, DecodesAFrameOfTheDeclaredLength) {
  const std::string text = "{\"name\":\"模型\"}" + std::string(5000, 'a');
  auto decoded = decode(compress(text), text.size());
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, text);
  EXPECT_EQ(decode(compress(""), 0).value(), "");
}

TEST(DecodeEmbeddedText, RefusesDamagedOrMismatchedResources) {
  const std::string text = "hello, resources";
  const std::string frame = compress(text);
  std::string flipped = frame;
  flipped[flipped.size() - 1] = static_cast<char>(flipped.back() ^ 0x55);  // checksum byte
  // The text has 16 bytes, so 17 and 15 are both mismatches. A declared length over the cap is
  // refused however small the frame is. The last case decodes to its declared two bytes and fails
  // at the UTF-8 check alone.
  struct Case {
    std::string frame;
    std::uint64_t declared;
    const char* message;
  } cases[] = {
      {frame, text.size() + 1, msg::kResourceLengthMismatch},
      {frame, text.size() - 1, msg::kResourceLengthMismatch},
      {frame, kEmbeddedTextCap + 1, msg::kResourceTooLarge},
      {flipped, text.size(), msg::kResourceDecodeFailed},
      {frame.substr(0, frame.size() / 2), text.size(), msg::kResourceDecodeFailed},
      {"not a zstd frame at all", 10, msg::kResourceDecodeFailed},
      {compress("\xff\xfe"), 2, msg::kResourceNotUtf8},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.frame, c.declared);
    ASSERT_FALSE(decoded.has_value()) << c.message;
    EXPECT_EQ(decoded.error(), c.message);
  }
}

// The cap is inclusive; together with the refusal of one byte more above, this fixes both sides of
// the limit.
TEST(DecodeEmbeddedText, ExactlySixteenMiBIsAllowed) {
  const std::string text(kEmbeddedTextCap, 'x');
  auto decoded = decode(compress(text), kEmbeddedTextCap);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->size(), kEmbeddedTextCap);
}

TEST(EmbeddedText, BuiltInReadinessRecordDecodesOnceAndSaysReady) {
  const auto& first = embedded_text(resources::readiness);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Compares addresses, not contents: a second decode into another object would fail here.
  EXPECT_EQ(&first, &embedded_text(resources::readiness));
  auto document = parse_json(*first);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->at("productionReady"), true);
  EXPECT_EQ(document->at("version"), 1);
}

}  // namespace
}  // namespace qv::core
