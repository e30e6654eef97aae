#pragma once

// Building blocks of a Responses event stream that is produced while an upstream
// answer arrives: the frame writer, gap-free sequence numbers, and the builders
// that announce output items and stream text, reasoning and tool-call fragments
// into them. All text goes into at most one message item and one reasoning item
// (one part each, index 0); every tool-call index gets one item.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "protocol/tool_mapping.hpp"

namespace qv::protocol {

using Frames = std::vector<std::string>;

struct StreamedItem {
  // "text", "reasoning", or "tool:" + the decimal tool-call index.
  std::string key;
  // The item as first announced.
  boost::json::object item;
  // Everything sent so far as deltas of this item.
  std::string streamed_text;
};

struct ToolCallFragments {
  std::string id, name, arguments;
};

struct ResponsesStreamState {
  std::string id;  // the response id
  // In announcement order; the position is the item's output index.
  std::vector<StreamedItem> items;
  std::uint64_t next_sequence_number = 0;
  std::map<std::uint64_t, ToolCallFragments> tool_calls;
};

// One frame, "event: <type>\ndata: <compact JSON>\n\n"; the same frame is appended
// to `emitted`, the text of everything the stream has produced.
std::string write_sse_frame(std::string_view type, const boost::json::value& data, std::string& emitted);

// Every Responses event of a stream passes through here, so that sequence numbers
// run 0, 1, 2, ... in the order in which frames are produced.
std::string responses_event(ResponsesStreamState& state, std::string_view type, boost::json::object data,
                            std::string& emitted);

// The output index of the item with `key`; the first time, the item is appended
// and announced with one "response.output_item.added" frame pushed to `frames`.
std::size_t ensure_output_item(ResponsesStreamState& state, std::string_view key, boost::json::object item,
                               std::string& emitted, Frames& frames);

// One fragment of one tool call. Nothing is sent until the call's id is known and
// its upstream name is one of `tool_names`; the announcement then carries every
// argument gathered so far. Custom tool calls send their input only at the end.
Frames tool_call_delta_events(ResponsesStreamState& state, std::uint64_t index, std::string_view id_fragment,
                              std::string_view name_fragment, std::string_view arguments_fragment,
                              const ToolMapping::Names& tool_names, std::string& emitted);

// One fragment of assistant text, or of reasoning when `reasoning` is set.
Frames text_delta_events(ResponsesStreamState& state, bool reasoning, std::string_view text, std::string& emitted);

}  // namespace qv::protocol
