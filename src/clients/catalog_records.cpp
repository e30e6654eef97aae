/*
 * Each maker here first refuses elements it does not offer, then has record() build the five base
 * members. Most provider makers pass that record through catalog::normalize_provider_model and set
 * displayName last, so that the normalisation cannot replace it. client_model_capabilities works
 * differently: it merges the element, a matching row of the built-in table and the connection's
 * adapter, in a fixed precedence. The list readers at the end take loosely typed JSON and skip
 * what they cannot use. No function keeps state between calls, so elements can be converted in any
 * order.
 */
#include "clients/catalog_records.hpp"

#include <array>

#include "catalog/builtin_tables.hpp"
#include "catalog/model_filters.hpp"
#include "catalog/provider_models.hpp"
#include "core/json_access.hpp"
#include "platform/text.hpp"

namespace qv::clients {
namespace json = boost::json;

namespace {

// These are the spellings written into "protocols". Other spellings, such as endpoint paths,
// adapter names and short forms, are mapped to them before a record is built.
constexpr std::string_view kResponses = "openai-responses";
constexpr std::string_view kChat = "chat-completions";
constexpr std::string_view kMessages = "anthropic-messages";

// The capability members copied from a generic list, in the order they are read,
// with the name the built-in model table gives each.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kCapabilityNames = {{
    {"contextWindow", "contextWindow"},
    {"maxOutputTokens", "maxOutputTokens"},
    {"vision", "vision"},
    {"reasoning", "reasoning"},
    {"toolCalling", "toolCalling"},
    {"structuredOutput", "structuredOutput"},
    {"interleavedThinking", "interleavedThinking"},
    {"inputModalities", "inputModalities"},
    {"reasoningLevels", "levels"},
    {"defaultReasoningLevel", "defaultLevel"},
}};

json::array names_array(const std::vector<std::string>& names) {
  json::array out;
  for (const std::string& name : names) out.emplace_back(name);
  return out;
}

// `declared` is false where the protocols are an assumption of this code and true where a source
// or the maker settles them. The flag is stored beside the list because the list alone looks the
// same in both cases.
json::object record(std::string_view id, std::string_view vendor, json::array protocols, bool declared,
                    json::array clients) {
  return json::object{{"id", id},
                      {"vendor", vendor},
                      {"protocols", std::move(protocols)},
                      {"protocolsDeclared", declared},
                      {"clients", std::move(clients)}};
}

json::array both_clients() { return json::array{"codex", "claude"}; }

// The display name this list gives wins over what the normalisation reads.
json::object normalized(json::object entry, const json::value& raw, json::value display_name) {
  catalog::normalize_provider_model(entry, raw);
  entry["displayName"] = std::move(display_name);
  return entry;
}

// The view points into the element's own text, so it must not outlive the element; record() copies
// it into the new object.
std::optional<std::string_view> text_member(const json::value& element, std::string_view key) {
  return core::as_string(core::member(element, key));
}

// The record of a list whose elements carry an "id" and an own display-name member.
std::optional<json::object> named_entry(const json::value& element, std::string_view name_key, std::string_view vendor,
                                        std::string_view protocol) {
  // The id is required, but a missing name member only makes the id serve as display name.
  auto id = text_member(element, "id");
  if (!id) return std::nullopt;
  return normalized(record(*id, vendor, json::array{protocol}, true, both_clients()), element,
                    json::value(text_member(element, name_key).value_or(*id)));
}

// The whole path must match exactly, with or without the /v1 prefix; a trailing slash or another
// letter case gives nothing.
std::optional<std::string_view> endpoint_protocol(std::string_view path) {
  if (path == "/responses" || path == "/v1/responses") return kResponses;
  if (path == "/chat/completions" || path == "/v1/chat/completions") return kChat;
  if (path == "/messages" || path == "/v1/messages") return kMessages;
  return std::nullopt;
}

// Searches in two passes, so that an id equal but for letter case wins over a looser match by key,
// even when the looser row comes first in the table. The result points into `table`, which must
// outlive it.
const json::object* known_model(const json::value& table, std::string_view id) {
  const json::array* rows = table.if_array();
  if (rows == nullptr) return nullptr;
  for (const json::value& row : *rows) {
    auto model = text_member(row, "modelId");
    if (model && platform::iequals_ascii(*model, id)) return row.if_object();
  }
  const std::string key = catalog::model_match_key(id);
  // Without this return, an id whose key is empty would match the first row whose key is empty
  // too.
  if (key.empty()) return nullptr;
  for (const json::value& row : *rows) {
    auto model = text_member(row, "modelId");
    if (model && catalog::model_match_key(*model) == key) return row.if_object();
  }
  return nullptr;
}

// Only "responses" differs from its protocol name; the other two adapters are spelled like their
// protocols. Any other adapter gives nothing, which lets the caller try its next source.
std::optional<std::string_view> adapter_protocol(std::string_view adapter) {
  if (adapter == "responses") return kResponses;
  if (adapter == kChat || adapter == kMessages) return adapter;
  return std::nullopt;
}

// Boost.JSON holds an integer as signed or unsigned depending on its size and origin, so both
// kinds are tested. Zero passes; negative numbers, fractions and texts do not.
bool is_count(const json::value* value) {
  return value != nullptr && ((value->is_int64() && value->get_int64() >= 0) || value->is_uint64());
}

}  // namespace

std::optional<json::object> openai_api_model_entry(const json::value& element) {
  auto id = text_member(element, "id");
  if (!id || id->empty()) return std::nullopt;
  return record(*id, "OpenAI", json::array{kResponses}, false, json::array{"codex"});
}

std::optional<json::object> chatgpt_model_entry(const json::value& element) {
  auto slug = text_member(element, "slug");
  // An absent visibility compares unequal to "list", so such an element is refused just like a
  // hidden one.
  if (text_member(element, "visibility") != std::string_view("list") || !slug) return std::nullopt;
  json::object entry = record(*slug, "openai", json::array{kResponses}, true, both_clients());
  normalize_with_native_capabilities(entry, element);
  // Set after the normalisation so that this value stands; unlike in the other normalising makers,
  // the identifier is not used as a fallback.
  entry["displayName"] = core::value_or_null(core::member(element, "display_name"));
  return entry;
}

std::optional<json::object> copilot_model_entry(const json::value& element) {
  // An element without a text type counts as chat, so only a stated different type is refused
  // here.
  const std::string_view type =
      core::as_string(core::at_path(element, {"capabilities", "type"})).value_or(std::string_view("chat"));
  if (type != "chat") return std::nullopt;
  if (text_member(element, "vendor") == std::string_view("Experimental")) return std::nullopt;
  const json::value* picker = core::member(element, "model_picker_enabled");
  // A false picker flag alone does not hide a model: it is dropped only if its category is missing
  // or empty too. A missing flag, or one that is not a boolean, hides nothing.
  if (picker != nullptr && picker->is_bool() && !picker->get_bool()) {
    auto category = text_member(element, "model_picker_category");
    if (!category || category->empty()) return std::nullopt;
  }
  // Only a stated policy other than "enabled" refuses the model; one without a policy state goes
  // on.
  if (auto state = core::as_string(core::at_path(element, {"policy", "state"})); state && *state != "enabled") {
    return std::nullopt;
  }
  auto id = text_member(element, "id");
  if (!id) return std::nullopt;
  json::array protocols;
  if (const json::array* endpoints = core::as_array(core::member(element, "supported_endpoints"))) {
    for (const json::value& endpoint : *endpoints) {
      if (!endpoint.is_string()) continue;
      if (auto protocol = endpoint_protocol(endpoint.get_string())) protocols.emplace_back(*protocol);
    }
  }
  // Reached when the endpoint list is missing or names no known path. For example, ["/embeddings"]
  // ends as ["chat-completions"], still marked as declared.
  if (protocols.empty()) protocols.emplace_back(kChat);
  return normalized(record(*id, "GitHub Copilot", std::move(protocols), true, both_clients()), element,
                    json::value(text_member(element, "name").value_or(*id)));
}

std::optional<json::object> xai_model_entry(const json::value& element) {
  return named_entry(element, "name", "xai", kResponses);
}

std::optional<json::object> anthropic_model_entry(const json::value& element) {
  return named_entry(element, "display_name", "Anthropic", kMessages);
}

std::optional<json::object> cursor_model_entry(const json::value& element) {
  if (!catalog::cursor_model_offered(element)) return std::nullopt;
  // Dereferenced without a test, so cursor_model_offered must have accepted only elements with a
  // text "name".
  const std::string_view name = *text_member(element, "name");
  // Only the identifier is renamed: {"name": "default"} without a clientDisplayName becomes id
  // "auto" with display name "default".
  return normalized(record(name == "default" ? "auto" : name, "Cursor", json::array{kChat}, true, both_clients()),
                    element, json::value(text_member(element, "clientDisplayName").value_or(name)));
}

std::optional<json::object> client_model_capabilities(const json::value& element, const json::value& builtin_table,
                                                      const core::Provider& connection) {
  auto id = text_member(element, "id");
  if (!id) return std::nullopt;
  const json::object* known = known_model(builtin_table, *id);

  json::array protocols;
  bool declared = true;
  const json::array* listed = core::as_array(core::member(element, "protocols"));
  // Consulted only when "protocols" is not an array; an empty or unrecognised "protocols" array
  // does not lead here.
  if (listed == nullptr) listed = core::as_array(core::member(element, "supported_endpoint_types"));
  const std::vector<std::string> mapped = listed ? client_protocol_names(*listed) : std::vector<std::string>();
  // The first source that answers wins: the adapter, the element's own list, the table row, then
  // all three protocols marked as undeclared. With adapter "responses", an element listing
  // "messages" still gets only "openai-responses".
  if (auto own = adapter_protocol(connection.adapter)) {
    protocols.emplace_back(*own);
  } else if (!mapped.empty()) {
    protocols = names_array(mapped);
  } else if (const json::value* table_protocols = known ? known->if_contains("protocols") : nullptr) {
    protocols = table_protocols->is_array() ? table_protocols->get_array() : json::array();
  } else {
    protocols = json::array{kResponses, kChat, kMessages};
    declared = false;
  }

  std::string_view vendor = "custom";
  if (auto owner = text_member(element, "owned_by")) {
    vendor = *owner;
  } else if (auto table_vendor = core::as_string(known ? known->if_contains("vendor") : nullptr)) {
    vendor = *table_vendor;
  }
  json::object entry = record(*id, vendor, std::move(protocols), declared, both_clients());

  const json::value* capability = known ? known->if_contains("capability") : nullptr;
  // The order of kCapabilityNames matters: "reasoning" must be settled before the two level
  // members are reached, because they are left out when it is false. The element's own member wins
  // over the table's, which is looked up under its table name, such as "levels" for
  // "reasoningLevels".
  for (const auto& [name, table_name] : kCapabilityNames) {
    if (name == "reasoningLevels" || name == "defaultReasoningLevel") {
      const json::value* reasoning = entry.if_contains("reasoning");
      if (reasoning != nullptr && reasoning->is_bool() && !reasoning->get_bool()) continue;
    }
    if (const json::value* own = core::member(element, name)) {
      entry[name] = *own;
    } else if (const json::value* from_table = core::member(capability, table_name)) {
      entry[name] = *from_table;
    }
  }
  // Runs after the loop so that a valid count here replaces contextWindow from either source:
  // contextWindow 128000 with context_length 200000 gives 200000. A context_length of -1 or
  // "200000" leaves 128000 in place.
  if (const json::value* context = core::member(element, "context_length"); is_count(context)) {
    entry["contextWindow"] = *context;
  }
  if (const json::value* output = core::member(element, "max_output_tokens"); is_count(output)) {
    entry["maxOutputTokens"] = *output;
  }
  return entry;
}

std::optional<json::object> imported_model_entry(const json::value& element, std::string_view adapter) {
  if (!element.is_string()) return std::nullopt;
  // Any adapter but "responses" is written as the protocol unchanged, without the check
  // adapter_protocol makes.
  const std::string_view protocol = adapter == "responses" ? kResponses : adapter;
  return record(element.get_string(), "导入配置", json::array{protocol}, true, both_clients());
}

void normalize_with_native_capabilities(json::object& record, const json::value& raw) {
  catalog::normalize_provider_model(record, raw);
  if (auto found = record.find("providerCapabilities"); found != record.end()) {
    // The value is moved out before the erase destroys its member, and `found` is not used after
    // that, since erasing and inserting invalidate iterators.
    json::value capabilities = std::move(found->value());
    record.erase(found);
    record["nativeCapabilities"] = std::move(capabilities);
  }
}

// For example, ["chat", "embeddings", "messages"] gives ["chat-completions",
// "anthropic-messages"].
std::vector<std::string> client_protocol_names(const json::array& declared) {
  std::vector<std::string> names;
  for (const json::value& element : declared) {
    if (!element.is_string()) continue;
    const std::string_view text = element.get_string();
    if (text == "responses" || text == kResponses) {
      names.emplace_back(kResponses);
    } else if (text == "chat" || text == kChat || text == "chat_completion") {
      names.emplace_back(kChat);
    } else if (text == "anthropic" || text == "messages" || text == kMessages) {
      names.emplace_back(kMessages);
    }
  }
  return names;
}

// Both element forms may be mixed: ["low", {"effort": "high"}, 3] gives "low" and "high". Anything
// but an array gives an empty list.
std::vector<std::string> reasoning_effort_names(const json::value* levels) {
  std::vector<std::string> names;
  const json::array* list = core::as_array(levels);
  if (list == nullptr) return names;
  for (const json::value& element : *list) {
    if (element.is_string()) {
      names.emplace_back(element.get_string());
    } else if (auto effort = core::as_string(core::member(element, "effort")); effort && element.is_object()) {
      names.emplace_back(*effort);
    }
  }
  return names;
}

// Looks only at the top level: {"a": "x", "b": "", "c": {"d": "y"}} gives just "x".
std::vector<std::string> nonempty_text_values(const json::value& object) {
  std::vector<std::string> values;
  const json::object* members = object.if_object();
  if (members == nullptr) return values;
  for (const auto& member : *members) {
    if (auto text = core::as_string(&member.value()); text && !text->empty()) values.emplace_back(*text);
  }
  return values;
}

}  // namespace qv::clients
