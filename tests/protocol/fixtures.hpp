#pragma once

// Reading the table fixtures under tests/fixtures/<protocol pair>/.

#include <cctype>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "protocol/responses_events.hpp"
#include "protocol/tool_mapping.hpp"

namespace qv::protocol::testing {

inline std::filesystem::path fixture_dir(const std::string& pair) {
  const char* root = std::getenv("QV_FIXTURES");
  return std::filesystem::path(root != nullptr ? root : QV_FIXTURES_DEFAULT) / pair;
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

// One test per fixture file, so that each runs (and is timed) on its own.
inline std::string fixture_test_name(const ::testing::TestParamInfo<std::filesystem::path>& info) {
  std::string name;
  for (char c : info.param.stem().string()) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

inline boost::json::value json_of(std::string_view text) {
  auto parsed = core::parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : boost::json::value();
}

inline std::string joined(const Frames& frames) {
  std::string text;
  for (const std::string& frame : frames) text += frame;
  return text;
}

// Feeds `body` to a live converter in pieces ending at `cuts`, then ends it; the
// whole client stream, which must be what the converter says it emitted.
template <typename Converter>
std::string feed_at_cuts(Converter& converter, std::string_view body, const std::vector<std::size_t>& cuts) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    out += joined(converter.feed(body.substr(start, cut - start)));
    start = cut;
  }
  out += joined(converter.feed(body.substr(start)));
  out += joined(converter.end());
  EXPECT_TRUE(converter.ended());
  return out;
}

// The body with every line feed written as `line_end`.
inline std::string with_line_ends(std::string_view body, std::string_view line_end) {
  std::string out;
  for (char c : body) {
    if (c == '\n') {
      out += line_end;
    } else {
      out += c;
    }
  }
  return out;
}

// The network may cut an upstream body anywhere, and upstreams end lines with LF,
// CRLF or CR: `run` (the body fed in pieces ending at the given cut points) must
// give a result that `same` accepts at every single cut point, and byte by byte in
// every line-end form.
inline void expect_same_at_every_cut(
    const std::string& body, const std::function<std::string(std::string_view, const std::vector<std::size_t>&)>& run,
    const std::function<bool(const std::string&)>& same) {
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    std::string out = run(body, {cut});
    ASSERT_TRUE(same(out)) << "cut at byte " << cut << "\n" << out;
  }
  for (std::string_view line_end : {"\n", "\r\n", "\r"}) {
    std::string variant = with_line_ends(body, line_end);
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < variant.size(); ++i) every_byte.push_back(i);
    std::string out = run(variant, every_byte);
    ASSERT_TRUE(same(out)) << "byte by byte, line end " << boost::json::value(line_end) << "\n" << out;
  }
}

// The upstream side of a live-conversion fixture: <name>.json {"protocol",
// "event_stream", "model", "tools"}.
struct LiveUpstream {
  std::string protocol = "chat-completions";
  bool event_stream = true;
  std::string model = "m";
  ToolMapping::Names tools;
};

inline LiveUpstream read_live_upstream(const std::filesystem::path& meta_path) {
  boost::json::value meta = read_fixture_json(meta_path);
  LiveUpstream upstream;
  upstream.protocol = std::string(meta.at("protocol").as_string());
  upstream.event_stream = meta.at("event_stream").as_bool();
  upstream.model = std::string(meta.at("model").as_string());
  for (const auto& entry : meta.at("tools").as_object()) {
    upstream.tools[std::string(entry.key())] = entry.value().as_object();
  }
  return upstream;
}

}  // namespace qv::protocol::testing
