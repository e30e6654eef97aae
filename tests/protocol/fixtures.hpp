#pragma once

// Reading the table fixtures under tests/fixtures/<protocol pair>/.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"

namespace qv::protocol::testing {

inline std::filesystem::path fixture_dir(const std::string& pair) {
  const char* root = std::getenv("QV_FIXTURES");
  return std::filesystem::path(root != nullptr ? root : "tests/fixtures") / pair;
}

inline std::string read_fixture_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline boost::json::value read_fixture_json(const std::filesystem::path& path) {
  auto parsed = core::parse_json(read_fixture_text(path));
  EXPECT_TRUE(parsed.has_value()) << path;
  return parsed ? *parsed : boost::json::value();
}

// Files of one fixture folder with the given extension, in name order.
inline std::vector<std::filesystem::path> fixture_files(const std::string& pair, const std::string& extension) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(fixture_dir(pair))) {
    if (entry.path().extension() == extension) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  EXPECT_FALSE(files.empty()) << "no fixtures in " << fixture_dir(pair);
  return files;
}

inline boost::json::value json_of(std::string_view text) {
  auto parsed = core::parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : boost::json::value();
}

}  // namespace qv::protocol::testing
