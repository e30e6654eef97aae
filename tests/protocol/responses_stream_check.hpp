#pragma once

// Reading a Responses event stream as a client does, and the rules every stream
// we produce must keep, whatever produced it.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "protocol/stream_assembly.hpp"

namespace qv::protocol::testing {

struct ClientEvent {
  std::string type;
  boost::json::value data;
};

// Frames must be exactly "event: <type>\ndata: <one line of JSON>\n\n".
inline std::vector<ClientEvent> read_client_events(std::string_view text) {
  std::vector<ClientEvent> events;
  while (!text.empty()) {
    std::size_t end = text.find("\n\n");
    EXPECT_NE(end, std::string_view::npos) << "unterminated frame: " << text;
    if (end == std::string_view::npos) break;
    std::string_view frame = text.substr(0, end);
    text.remove_prefix(end + 2);
    std::size_t line_end = frame.find('\n');
    EXPECT_TRUE(frame.starts_with("event: ") && line_end != std::string_view::npos) << frame;
    if (line_end == std::string_view::npos) break;
    std::string_view data = frame.substr(line_end + 1);
    EXPECT_TRUE(data.starts_with("data: ")) << frame;
    data.remove_prefix(std::min<std::size_t>(6, data.size()));
    auto parsed = core::parse_json(data);
    EXPECT_TRUE(parsed.has_value()) << frame;
    if (parsed) {
      EXPECT_EQ(core::write_json(*parsed), data) << "data is not compact sorted JSON";
    }
    events.push_back({std::string(frame.substr(7, line_end - 7)), parsed ? *parsed : boost::json::value()});
  }
  return events;
}

inline std::string text_of(const boost::json::value& value, std::string_view key) {
  return core::json_str(value, key);
}

// Numbering, framing, and for a finished stream: every delta of an item adds up
// to the item's final text, and a client that re-assembles the stream gets the
// terminal response exactly. Replays of whole answers send no deltas for
// reasoning and custom tool calls.
inline void check_responses_stream(std::string_view text, bool replay = false) {
  std::vector<ClientEvent> events = read_client_events(text);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].type, "response.created");
  EXPECT_EQ(events[1].type, "response.in_progress");
  std::map<std::string, std::string> deltas;  // item id -> concatenated deltas
  for (std::size_t position = 0; position < events.size(); ++position) {
    const boost::json::value& data = events[position].data;
    EXPECT_EQ(data.at("sequence_number").to_number<std::uint64_t>(), position);
    EXPECT_EQ(text_of(data, "type"), events[position].type);
    if (events[position].type.ends_with(".delta")) {
      const boost::json::value& delta = data.at("delta");
      deltas[text_of(data, "item_id")] += delta.is_string() ? std::string(delta.get_string()) : core::write_json(delta);
    }
  }
  const ClientEvent& last = events.back();
  if (last.type == "response.failed") {
    EXPECT_EQ(text_of(last.data.at("response"), "status"), "failed");
    return;
  }
  ASSERT_TRUE(last.type == "response.completed" || last.type == "response.incomplete") << last.type;
  const boost::json::value& response = last.data.at("response");
  const boost::json::array& output = response.at("output").as_array();
  for (const ClientEvent& event : events) {
    if (event.type != "response.output_item.done") continue;
    std::uint64_t index = event.data.at("output_index").to_number<std::uint64_t>();
    ASSERT_LT(index, output.size());
    EXPECT_EQ(event.data.at("item"), output[index]) << "output index " << index;
  }
  for (const boost::json::value& item : output) {
    std::string type = text_of(item, "type"), id = text_of(item, "id");
    std::string expected;
    if (type == "message") {
      for (const boost::json::value& part : item.at("content").as_array()) expected += text_of(part, "text");
    }
    if (type == "reasoning" && !replay) expected = text_of(item.at("summary").at(0), "text");
    if (type == "function_call") expected = text_of(item, "arguments");
    if (type == "custom_tool_call" && !replay) expected = text_of(item, "input");
    EXPECT_EQ(deltas[id], expected) << id;
  }
  auto assembled = assemble_upstream_stream(text, qv::protocol::Protocol::responses, "");
  ASSERT_TRUE(assembled.has_value()) << assembled.error();
  EXPECT_EQ(core::write_json(*assembled), core::write_json(response));
}

}  // namespace qv::protocol::testing
