/*
 * Turns fragments of text, reasoning and tool calls into Responses stream frames. The two delta
 * builders look up or create the output item for their fragment, push whatever announcement is
 * still due, and then push the delta itself. ResponsesStreamState carries the memory between
 * calls: the announced items, the gathered tool-call fragments and the next sequence number. Each
 * frame is returned to the caller and also appended to `emitted`, in the same order.
 */
#include "protocol/responses_events.hpp"

#include "core/json_access.hpp"
#include "protocol/event_replay.hpp"
#include "protocol/stream_assembly.hpp"

namespace qv::protocol {
namespace json = boost::json;

std::string write_sse_frame(std::string_view type, const json::value& data, std::string& emitted) {
  std::string frame = sse_event_text(type, data);
  emitted += frame;
  return frame;
}

std::string responses_event(ResponsesStreamState& state, std::string_view type, json::object data,
                            std::string& emitted) {
  // Both members are set here, over whatever the builder passed, so the type inside the data
  // matches the frame's event name and no builder can pick its own number.
  data["type"] = type;
  data["sequence_number"] = state.next_sequence_number++;
  return write_sse_frame(type, data, emitted);
}

std::size_t ensure_output_item(ResponsesStreamState& state, std::string_view key, json::object item,
                               std::string& emitted, Frames& frames) {
  // The position found doubles as the output index already sent to the client, so entries must not
  // be removed or reordered while the stream runs.
  for (std::size_t position = 0; position < state.items.size(); ++position) {
    if (state.items[position].key == key) return position;
  }
  std::size_t position = state.items.size();
  // The item is copied into the state first, because the next statement moves it into the
  // announcement frame. Swapping the two would store an emptied object.
  state.items.push_back(StreamedItem{std::string(key), item, {}});
  frames.push_back(responses_event(state, "response.output_item.added",
                                   json::object{{"output_index", position}, {"item", std::move(item)}}, emitted));
  return position;
}

Frames tool_call_delta_events(ResponsesStreamState& state, std::uint64_t index, std::string_view id_fragment,
                              std::string_view name_fragment, std::string_view arguments_fragment,
                              const ToolMapping::Names& tool_names, std::string& emitted) {
  Frames frames;
  // Indexing creates an empty record for a new index, so fragments are gathered from the first one
  // on, even while nothing can be sent yet.
  ToolCallFragments& call = state.tool_calls[index];
  call.id = merge_fragment(call.id, id_fragment);
  call.name.append(name_fragment);
  call.arguments.append(arguments_fragment);

  auto identity = tool_names.find(call.name);
  // With a tool named "get_time" arriving as "get_" and "time", the first lookup fails and nothing
  // is sent; the second matches. The fragments stay in the state meanwhile, so returning early
  // loses nothing.
  if (identity == tool_names.end() || call.id.empty()) return frames;

  std::string key = "tool:" + std::to_string(index);
  // This must be worked out before ensure_output_item runs, since that call adds the key and a new
  // item would then look like an old one.
  bool announced = false;
  for (const StreamedItem& item : state.items) announced = announced || item.key == key;

  const json::object& tool = identity->second;
  // The client sees the mapped tool's own name, type and namespace; the upstream name serves only
  // as the lookup key.
  bool custom = core::json_str(tool, "type") == "custom";
  std::string item_id = "fc_" + call.id;
  json::object item{{"id", item_id},
                    {"type", custom ? "custom_tool_call" : "function_call"},
                    {"status", "in_progress"},
                    {"call_id", call.id},
                    {"name", core::json_str(tool, "name")}};
  std::string tool_namespace = core::json_str(tool, "namespace");
  if (!tool_namespace.empty()) item["namespace"] = tool_namespace;
  item[custom ? "input" : "arguments"] = "";

  std::size_t output_index = ensure_output_item(state, key, std::move(item), emitted, frames);
  if (custom) return frames;

  // Arguments that arrived before the name was known go out with the announcement.
  std::string delta = announced ? std::string(arguments_fragment) : call.arguments;
  // If '{"a"' came before the name and ':1}' comes with it, the first delta is '{"a":1}'; a later
  // fragment goes out alone. Recording the same delta keeps streamed_text equal to what was sent.
  state.items[output_index].streamed_text += delta;
  if (!delta.empty()) {
    frames.push_back(responses_event(
        state, "response.function_call_arguments.delta",
        json::object{{"item_id", item_id}, {"output_index", output_index}, {"delta", std::move(delta)}}, emitted));
  }
  return frames;
}

Frames text_delta_events(ResponsesStreamState& state, bool reasoning, std::string_view text, std::string& emitted) {
  Frames frames;
  // An empty fragment must not announce an item, or the answer would gain a message or reasoning
  // entry with nothing in it.
  if (text.empty()) return frames;
  std::string_view key = reasoning ? "reasoning" : "text";
  std::string item_id = (reasoning ? "rs_" : "msg_") + state.id;
  bool announced = false;
  for (const StreamedItem& item : state.items) announced = announced || item.key == key;

  json::object item = reasoning ? json::object{{"id", item_id}, {"type", "reasoning"}, {"summary", json::array()}}
                                : json::object{{"id", item_id},
                                               {"type", "message"},
                                               {"role", "assistant"},
                                               {"status", "in_progress"},
                                               {"content", json::array()}};
  std::size_t output_index = ensure_output_item(state, key, std::move(item), emitted, frames);
  const char* index_key = reasoning ? "summary_index" : "content_index";
  // The part is opened once, after its item is announced and before the first delta, because the
  // delta refers to both by index.
  if (!announced) {
    json::object part = reasoning ? json::object{{"type", "summary_text"}, {"text", ""}}
                                  : json::object{{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}};
    frames.push_back(responses_event(
        state, reasoning ? "response.reasoning_summary_part.added" : "response.content_part.added",
        json::object{{"item_id", item_id}, {"output_index", output_index}, {index_key, 0}, {"part", std::move(part)}},
        emitted));
  }
  state.items[output_index].streamed_text.append(text);
  frames.push_back(responses_event(
      state, reasoning ? "response.reasoning_summary_text.delta" : "response.output_text.delta",
      json::object{{"item_id", item_id}, {"output_index", output_index}, {index_key, 0}, {"delta", text}}, emitted));
  return frames;
}

}  // namespace qv::protocol
