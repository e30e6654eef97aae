/*
 * Chooses the protocol used upstream for a connection's model. The connection's cached catalog
 * entry is looked up first and accepted only if the file's identity fits the connection; its
 * protocol lists are then put through a fixed preference, with the connection's own setting as the
 * fallback. The normalising function turns the many spellings of a protocol into the four names
 * below, and the picking functions compare with those names exactly, so lists must be normalised
 * before they get there.
 */
#include "catalog/protocol_choice.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "catalog/catalog_identity.hpp"
#include "catalog/model_cache_reader.hpp"
#include "core/json_access.hpp"
#include "platform/text.hpp"

namespace qv::catalog {

namespace json = boost::json;

namespace {

constexpr std::string_view kResponses = "openai-responses";
constexpr std::string_view kChat = "chat-completions";
constexpr std::string_view kMessages = "anthropic-messages";
constexpr std::string_view kGemini = "gemini";

// Matches whole strings only; the caller must already have lower-cased the text, dropped trailing
// slashes and turned underscores into hyphens. The returned view refers to a constant and never
// dangles.
std::optional<std::string_view> protocol_of_spelling(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kSpellings{{
      {"responses", kResponses},
      {"openai-responses", kResponses},
      {"/responses", kResponses},
      {"/v1/responses", kResponses},
      {"chat", kChat},
      {"chat-completions", kChat},
      {"chat-completion", kChat},
      {"/chat/completions", kChat},
      {"/v1/chat/completions", kChat},
      {"messages", kMessages},
      {"anthropic", kMessages},
      {"anthropic-messages", kMessages},
      {"/messages", kMessages},
      {"/v1/messages", kMessages},
      {"gemini", kGemini},
      {"generate-content", kGemini},
      {"generatecontent", kGemini},
  }};
  for (const auto& [spelling, name] : kSpellings) {
    if (spelling == text) return name;
  }
  return std::nullopt;
}

std::vector<std::string> string_elements(const json::value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const json::value& item : value.get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

// Returns a reference to a shared null when the key is missing, so callers can test the type
// without a null check. A found value lives only as long as the object.
const json::value& member_or_null(const json::object& object, std::string_view key) {
  static const json::value null_value;
  const json::value* value = object.if_contains(key);
  return value != nullptr ? *value : null_value;
}

}  // namespace

// Keeps the order of first appearance, without duplicates or unknown names. For example,
// "/V1/Chat/Completions/" and "chat_completions" both become "chat-completions", which is listed
// once. A value that is not an array gives an empty list.
std::vector<std::string> normalize_protocols(const json::value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const json::value& item : value.get_array()) {
    if (!item.is_string()) continue;
    std::string_view trimmed = platform::trim_space(item.get_string());
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    std::string text = platform::lower_ascii(trimmed);
    std::replace(text.begin(), text.end(), '_', '-');
    auto name = protocol_of_spelling(text);
    if (name && std::find(out.begin(), out.end(), *name) == out.end()) out.emplace_back(*name);
  }
  return out;
}

bool protocol_list_contains(const json::value& value, std::string_view name) {
  return core::array_has_string(&value, name);
}

// The order of the tests is the preference, not the order of the list. With responses and messages
// both listed, a messages request gets messages and any other gets responses. A list with only
// "gemini" gives nothing, which leaves the choice to the caller.
std::optional<std::string> pick_upstream_protocol(const std::vector<std::string>& protocols,
                                                  std::string_view requested) {
  auto listed = [&](std::string_view name) {
    return std::find(protocols.begin(), protocols.end(), name) != protocols.end();
  };
  if (requested == kMessages && listed(kMessages)) return std::string(kMessages);
  // The catalog writes "openai-responses"; upstream the protocol is called "responses".
  if (listed(kResponses)) return std::string("responses");
  if (listed(kMessages)) return std::string(kMessages);
  if (listed(kChat)) return std::string(kChat);
  return std::nullopt;
}

std::optional<std::string> pick_upstream_protocol(const json::value& protocols, std::string_view requested) {
  return pick_upstream_protocol(string_elements(protocols), requested);
}

// Entries that declare their protocols are judged by "protocols" alone. For the others the
// endpoints come first, then "officialProtocols". A null entry, or lists that yield no pick, leave
// the connection's setting, or "responses" when that is empty.
std::string entry_upstream_protocol(std::string_view protocol_setting, const json::object* entry,
                                    std::string_view requested) {
  std::string fallback = protocol_setting.empty() ? std::string("responses") : std::string(protocol_setting);
  if (entry == nullptr) return fallback;
  const json::value& declared = member_or_null(*entry, "protocolsDeclared");
  std::optional<std::string> picked;
  if (declared.is_bool() && declared.get_bool()) {
    picked = pick_upstream_protocol(member_or_null(*entry, "protocols"), requested);
  } else {
    const json::value& endpoints = member_or_null(*entry, "catalogEndpoints");
    // An endpoint list with "anthropic" and without "openai" settles on messages whatever was
    // requested. With both listed, or with an empty list, the official protocols decide.
    if (endpoints.is_array() && !endpoints.get_array().empty() && !protocol_list_contains(endpoints, "openai") &&
        protocol_list_contains(endpoints, "anthropic")) {
      return std::string(kMessages);
    }
    picked = pick_upstream_protocol(member_or_null(*entry, "officialProtocols"), requested);
  }
  return picked ? std::move(*picked) : fallback;
}

namespace {

// The cached entry in place, when the file belongs to the connection's address and key.
const json::object* cached_entry(const ModelCacheSnapshot* snapshot, const CatalogConnection& connection,
                                 std::string_view model) {
  // A file without a text "connectionId" cannot be tied to the connection, so it is treated as
  // absent.
  if (snapshot == nullptr || !snapshot->connection_id || snapshot->entries == nullptr) return nullptr;
  // The file is found by the connection's id, which stays the same when the address or key
  // changes; this comparison keeps an older catalog from being used then.
  if (*snapshot->connection_id != catalog_identity(connection.base_url, connection.bearer_token)) return nullptr;
  // Points into the snapshot, so the caller must hold the snapshot for as long as it uses the
  // entry.
  return snapshot->entry(model);
}

}  // namespace

std::optional<json::object> find_cached_model_entry(const std::filesystem::path& data_folder,
                                                    const CatalogConnection& connection, std::string_view model) {
  auto snapshot = model_cache_snapshot(data_folder, connection.id);
  // Returns a copy, because the entry belongs to a snapshot that this function lets go on return.
  if (const json::object* entry = cached_entry(snapshot.get(), connection, model)) return *entry;
  return std::nullopt;
}

std::string catalog_model_protocol(const std::filesystem::path& data_folder, const CatalogConnection& connection,
                                   std::optional<std::string_view> model, std::string_view requested) {
  // Without a model there is no entry to consult, so the setting decides and the cache is not
  // read.
  if (!model) return entry_upstream_protocol(connection.codex_api_format, nullptr, requested);
  // Holding the shared pointer keeps the entry valid through the call below, even if a reload
  // replaces the stored copy meanwhile.
  auto snapshot = model_cache_snapshot(data_folder, connection.id);
  return entry_upstream_protocol(connection.codex_api_format, cached_entry(snapshot.get(), connection, *model),
                                 requested);
}

}  // namespace qv::catalog
