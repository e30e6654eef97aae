/*
 * Pins Base64 in both directions: known pairs, refused spellings, and a sweep over short texts
 * showing that decoding accepts only what encoding would produce.
 */
#include "core/base64.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qv::core {
namespace {

TEST(Base64, TheStandardVectorsGoBothWays) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
  };
  for (auto [bytes, text] : cases) {
    EXPECT_EQ(encode_base64(bytes), text) << text;
    EXPECT_EQ(decode_base64(text), std::optional<std::string>(bytes)) << text;
  }
}

TEST(Base64, OnlyTheOneSpellingOfTheBytesIsRead) {
  // Zh== fails on its unused bits: h is 33, binary 100001, and the last four bits must be zero, as
  // in g, which is 32. Missing padding, whitespace and the URL-safe alphabet are refused too.
  for (std::string_view text : {"Zg", "Zg=", "Zm8", "Zg==Zg==", "Zg== ", " Zg==", "Zm 9v", "Zh==", "Zm9=", "-_8=",
                                "Zm9v\n", "%%%%"}) {
    EXPECT_EQ(decode_base64(text), std::nullopt) << "'" << text << "'";
  }
}

// Every text the reader accepts is the one spelling the writer gives its bytes,
// so stored Base64 and inline images read only in their canonical form.
TEST(Base64, WhatIsReadIsWhatWouldBeWritten) {
  const std::string_view alphabet = "AQgw/+8=B";
  std::size_t accepted = 0;
  for (std::size_t length = 1; length <= 4; ++length) {
    std::size_t combinations = 1;
    for (std::size_t index = 0; index < length; ++index) combinations *= alphabet.size();
    for (std::size_t code = 0; code < combinations; ++code) {
      std::string text;
      // Reads code as a base-9 number, one digit per character, so length 4 covers all 6561 texts.
      for (std::size_t rest = code, index = 0; index < length; ++index, rest /= alphabet.size()) {
        text += alphabet[rest % alphabet.size()];
      }
      if (auto bytes = decode_base64(text)) {
        ++accepted;
        EXPECT_EQ(encode_base64(*bytes), text);
      }
    }
  }
  // Without this, a decoder that refused everything would pass.
  EXPECT_GT(accepted, 0U);
}

}  // namespace
}  // namespace qv::core
