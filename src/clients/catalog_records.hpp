#pragma once

// Fetched model lists come back in each provider's own format. These makers turn
// one element of such a list into the catalog record the model pickers, the
// client configuration writers and the catalog cache use: which elements are
// shown, their identifier and display name, vendor, declared wire protocols and
// allowed clients, and the capability members. An element a maker does not
// accept gives nothing, without a message. Beside them, three small list readers
// that other client operations share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/settings.hpp"

namespace qv::clients {

// OpenAI's API list: Codex only, protocols not declared by the provider.
std::optional<boost::json::object> openai_api_model_entry(const boost::json::value& element);
// The ChatGPT Codex list: the elements listed for pickers.
std::optional<boost::json::object> chatgpt_model_entry(const boost::json::value& element);
std::optional<boost::json::object> copilot_model_entry(const boost::json::value& element);
std::optional<boost::json::object> xai_model_entry(const boost::json::value& element);
std::optional<boost::json::object> anthropic_model_entry(const boost::json::value& element);
// Cursor's AvailableModels "models"; "default" is offered as "auto".
std::optional<boost::json::object> cursor_model_entry(const boost::json::value& element);
// A generic provider list, completed from the built-in model table (a JSON array
// of {modelId, vendor, protocols, capability}) and the connection's adapter.
std::optional<boost::json::object> client_model_capabilities(const boost::json::value& element,
                                                             const boost::json::value& builtin_table,
                                                             const core::Provider& connection);
// A model name the user imported from another tool, declared with the connection's adapter.
std::optional<boost::json::object> imported_model_entry(const boost::json::value& element, std::string_view adapter);

// Every record one maker yields for a list, in list order.
template <typename Maker>
boost::json::array model_records(const boost::json::array& list, Maker&& maker) {
  boost::json::array records;
  for (const boost::json::value& element : list) {
    if (auto record = maker(element)) records.emplace_back(std::move(*record));
  }
  return records;
}

// normalize_provider_model, with the provider's own capabilities kept as "nativeCapabilities".
void normalize_with_native_capabilities(boost::json::object& record, const boost::json::value& raw);

// Declared protocol texts as protocol names, in order, duplicates kept; others dropped.
std::vector<std::string> client_protocol_names(const boost::json::array& declared);
// The effort names of a reasoning-levels list (texts, or objects' "effort").
std::vector<std::string> reasoning_effort_names(const boost::json::value* levels);
// The member values of an object that are non-empty texts, in member order.
std::vector<std::string> nonempty_text_values(const boost::json::value& object);

}  // namespace qv::clients
