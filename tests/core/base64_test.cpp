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
  for (std::string_view text : {"Zg", "Zg=", "Zm8", "Zg==Zg==", "Zg== ", " Zg==", "Zm 9v", "Zh==", "Zm9=", "-_8=",
                                "Zm9v\n", "%%%%"}) {
    EXPECT_EQ(decode_base64(text), std::nullopt) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace qv::core
