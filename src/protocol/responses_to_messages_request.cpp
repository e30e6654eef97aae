/*
 * Converts in two stages: responses_to_chat_request does the first and may refuse, then its Chat
 * messages are regrouped into Messages turns. System texts move to their own field, neighbours of
 * the same role merge into one turn, and a list that would open with the assistant gets a user
 * turn in front. Tool results are moved to the head of their turn once the turns are complete.
 * Tools come from the Chat stage's mapping, which is passed on to the caller, while the model,
 * limits and sampling settings are read from the original body.
 */
#include "protocol/responses_to_messages_request.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "protocol/input_items.hpp"
#include "protocol/messages.hpp"

namespace qv::protocol {
namespace json = boost::json;

namespace {

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kBase64Marker = ";base64,";
// Text of the user turn put in front when the history starts with the assistant.
constexpr std::string_view kConversationResumed = "[Conversation resumed]";
// One below the default, 8191, so a catalog limit can lower the default but not raise it.
constexpr std::uint64_t kCatalogLimitCeiling = kDefaultMessagesMaxTokens - 1;

// Takes a Chat image_url part. data:image/png;base64,AAAA becomes a base64 source with media type
// image/png and data AAAA; a URL without the data: prefix is passed on as a url source.
std::expected<json::object, std::string> image_block(const json::value& part) {
  std::string url = core::json_str(member_or_null(part, "image_url"), "url");
  if (!url.starts_with(kDataPrefix)) {
    return json::object{{"type", "image"}, {"source", {{"type", "url"}, {"url", std::move(url)}}}};
  }
  // A view into url, which must stay unchanged until the block below has copied the pieces. The
  // loop also strips a doubled prefix, so data:data:image/png still gives image/png.
  std::string_view rest = url;
  while (rest.starts_with(kDataPrefix)) rest.remove_prefix(kDataPrefix.size());
  std::size_t marker = rest.find(kBase64Marker);
  // Messages has no source kind for data that is not base64, so the request is refused.
  if (marker == std::string_view::npos) return std::unexpected(std::string(msg::kInvalidImageFormat));
  return json::object{{"type", "image"},
                      {"source",
                       {{"type", "base64"},
                        {"media_type", rest.substr(0, marker)},
                        {"data", rest.substr(marker + kBase64Marker.size())}}}};
}

// Blocks of a Chat user or assistant message: its content, then its tool calls.
std::expected<json::array, std::string> message_blocks(const json::value& message) {
  json::array blocks;
  const json::value& content = member_or_null(message, "content");
  if (content.is_string()) {
    // An empty string gives no block, for the same reason as an empty text part below.
    if (!content.get_string().empty()) blocks.push_back(json::object{{"type", "text"}, {"text", content}});
  } else {
    for (const json::value& part : responses_input_items(content)) {
      std::string type = core::json_str(part, "type");
      if (type == "text") {
        // Messages refuses a request that holds an empty text block.
        const json::value& part_text = member_or_null(part, "text");
        if (part_text.is_string() && part_text.get_string().empty()) continue;
        // A text part has the same shape in both formats and is copied as it is.
        blocks.push_back(part);
      } else if (type == "image_url") {
        auto image = image_block(part);
        if (!image) return std::unexpected(std::move(image.error()));
        blocks.push_back(std::move(*image));
      }
    }
  }
  for (const json::value& call : responses_input_items(member_or_null(message, "tool_calls"))) {
    const json::value& function = member_or_null(call, "function");
    auto input = core::parse_json(core::json_str(function, "arguments"));
    // Arguments that do not parse refuse the request, since a tool_use block needs the parsed
    // value.
    if (!input) return std::unexpected(std::move(input.error()));
    blocks.push_back(json::object{{"type", "tool_use"},
                                  {"id", member_or_null(call, "id")},
                                  {"name", member_or_null(function, "name")},
                                  {"input", std::move(*input)}});
  }
  return blocks;
}

bool is_tool_result(const json::value& block) { return core::json_str(block, "type") == "tool_result"; }

// Messages refuses a user turn in which a tool result follows other content, so
// the results of one turn lead it in their own order.
void put_tool_results_first(json::array& messages) {
  for (json::value& message : messages) {
    json::object& object = message.get_object();
    if (object.at("role").as_string() != "user") continue;
    // Relies on the turns built by the caller, whose content is an array of blocks.
    json::array& blocks = object.at("content").get_array();
    // The partition must be stable: result A, image A, result B becomes result A, result B, image
    // A. Such a mix arises when a tool's images follow its result as a user message and then merge
    // into the same turn.
    std::stable_partition(blocks.begin(), blocks.end(), is_tool_result);
  }
}

// A requested 0 counts as no request. Without a request, a catalog limit of 4096 is used as it is,
// while 32000 or 0 gives the default 8192.
std::uint64_t max_tokens(const json::value& body, std::optional<std::uint64_t> catalog_limit) {
  if (auto requested = as_unsigned(member(body, "max_output_tokens")); requested && *requested != 0) {
    return *requested;
  }
  if (catalog_limit && *catalog_limit >= 1 && *catalog_limit <= kCatalogLimitCeiling) return *catalog_limit;
  return kDefaultMessagesMaxTokens;
}

// Takes a Chat tool choice. An object naming function f becomes {"type": "tool", "name": "f"},
// "required" becomes any, and a string not known here falls back to auto.
json::object messages_tool_choice(const json::value& choice) {
  if (!choice.is_string()) {
    return {{"type", "tool"}, {"name", member_or_null(member_or_null(choice, "function"), "name")}};
  }
  std::string_view text = choice.get_string();
  if (text == "required") return {{"type", "any"}};
  if (text == "none") return {{"type", "none"}};
  return {{"type", "auto"}};
}

}  // namespace

std::expected<ConvertedRequest, std::string> responses_to_messages_request(const json::value& body,
                                                                           std::optional<std::uint64_t> catalog_limit) {
  auto chat = responses_to_chat_request(body);
  if (!chat) return std::unexpected(std::move(chat.error()));
  // Refers into chat, which has to stay alive through the rest of the function.
  const json::value& chat_body = chat->body;

  std::vector<std::string> system_texts;
  json::array messages;
  for (const json::value& message : responses_input_items(member_or_null(chat_body, "messages"))) {
    std::string chat_role = core::json_str(message, "role");
    if (chat_role == "system") {
      system_texts.push_back(content_text(member_or_null(message, "content")));
      continue;
    }
    json::array blocks;
    if (chat_role == "tool") {
      // Messages has no tool role; a result is a block in a user turn.
      blocks.push_back(json::object{{"type", "tool_result"},
                                    {"tool_use_id", member_or_null(message, "tool_call_id")},
                                    {"content", member_or_null(message, "content")}});
    } else {
      auto converted = message_blocks(message);
      if (!converted) return std::unexpected(std::move(converted.error()));
      blocks = std::move(*converted);
    }
    // A message that yields no blocks makes no turn, and its neighbours may then merge.
    if (blocks.empty()) continue;
    std::string_view role = chat_role == "assistant" ? "assistant" : "user";
    // Results of parallel calls are separate Chat messages but belong in one user turn: tool,
    // tool, user becomes one turn.
    if (!messages.empty() && messages.back().get_object().at("role").as_string() == role) {
      json::array& content = messages.back().get_object().at("content").get_array();
      for (json::value& block : blocks) content.push_back(std::move(block));
    } else {
      messages.push_back(json::object{{"role", role}, {"content", std::move(blocks)}});
    }
  }
  if (!messages.empty() && messages.front().get_object().at("role").as_string() != "user") {
    // Messages conversations are expected to open with the user.
    messages.insert(messages.begin(),
                    json::object{{"role", "user"},
                                 {"content", json::array{json::object{{"type", "text"}, {"text", kConversationResumed}}}}});
  }
  // Has to follow the merging, which is what brings results behind other content.
  put_tool_results_first(messages);

  json::object out;
  out["model"] = member_or_null(body, "model");
  out["messages"] = std::move(messages);
  out["max_tokens"] = max_tokens(body, catalog_limit);
  out["stream"] = core::is_true(member(body, "stream"));
  if (!system_texts.empty()) {
    std::string system;
    for (std::size_t i = 0; i < system_texts.size(); ++i) {
      if (i > 0) system += "\n\n";
      system += system_texts[i];
    }
    out["system"] = std::move(system);
  }

  const ToolMapping& mapping = chat->mapping;
  if (!mapping.tools.empty()) {
    json::array tools;
    for (const json::value& tool : mapping.tools) {
      const json::value& function = member_or_null(tool, "function");
      tools.push_back(json::object{{"name", member_or_null(function, "name")},
                                   {"description", member_or_null(function, "description")},
                                   {"input_schema", member_or_null(function, "parameters")}});
    }
    out["tools"] = std::move(tools);
    const json::value& parallel = member_or_null(body, "parallel_tool_calls");
    if (parallel.is_bool()) {
      // Without a choice of its own the flag still needs a carrier, so auto is sent. The sense is
      // reversed: parallel_tool_calls false becomes disable_parallel_tool_use true.
      out["tool_choice"] = json::object{{"type", "auto"}, {"disable_parallel_tool_use", !parallel.get_bool()}};
    }
    // Read from the Chat body, where the name has already been mapped. It replaces the auto choice
    // above, so the flag is set again, except on none, which allows no calls.
    if (const json::value* chat_choice = member(chat_body, "tool_choice")) {
      json::object choice = messages_tool_choice(*chat_choice);
      if (choice.at("type").as_string() != "none" && parallel.is_bool()) choice["disable_parallel_tool_use"] = !parallel.get_bool();
      out["tool_choice"] = std::move(choice);
    }
  }

  for (std::string_view key : {"temperature", "top_p"}) {
    if (const json::value* value = member(body, key)) out[key] = *value;
  }
  if (const json::value* stop = member(body, "stop")) {
    // Messages takes a list, so a single stop string is wrapped in one.
    out["stop_sequences"] = stop->is_array() ? *stop : json::value(json::array{*stop});
  }

  ConvertedRequest result;
  result.body = std::move(out);
  // The move comes last because the mapping reference above reads the same object.
  result.mapping = std::move(chat->mapping);
  return result;
}

}  // namespace qv::protocol
