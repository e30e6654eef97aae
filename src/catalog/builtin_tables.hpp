#pragma once

// The model knowledge built into the program, so that the catalog never depends
// on the network for what it must always know: the provider ids whose registry
// entries speak for a model's own vendor and their aliases, the model-rules
// document, the verified model list with its lookup maps, the offline snapshot of
// the public model registry and the pattern of non-chat models. Each table is
// parsed once, on first use, behind a once-only guard, and read without locks
// afterwards.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>
#include <re2/re2.h>

namespace qv::catalog {

// The embedded provider list (a JSON array of strings), parsed on each call.
boost::json::value embedded_provider_list();
// The canonical id of a provider id from the alias table (exact, case-sensitive);
// any other id is its own canonical id.
std::string canonical_provider_id(std::string_view provider_id);
// True for a provider whose canonical id is in the embedded list, and for
// "tencent" and "meta".
bool is_embedded_provider(std::string_view provider_id);

// The model-rules document; the JSON null value when it cannot be parsed.
const boost::json::value& model_rules();

// The verified model list and its three lookup maps (key to row position; where
// two rows give one key the first keeps it).
struct VerifiedModels {
  boost::json::value list;  // a JSON array, or null when the resource is missing or not JSON
  std::unordered_map<std::string, std::size_t> by_stripped_id;        // strip_models_prefix of modelId
  std::unordered_map<std::string, std::size_t> by_match_key;          // model_match_key of modelId
  std::unordered_map<std::string, std::size_t> by_direct_match_key;   // the same, rows whose modelId has no "/"
  std::unordered_map<std::string, std::size_t> by_model_id;           // modelId exactly as written
};
const VerifiedModels& verified_models();

// The "protocols" of the verified row whose modelId is exactly the model (its
// string elements, in order); nothing when no row names it or the row has no list.
std::optional<std::vector<std::string>> verified_model_protocols(std::string_view model_id);

// The registry snapshot's text ({version 1, fetchedAt, catalog}), decoded on first
// use; the decoder's message when it cannot be decoded.
const std::expected<std::string, std::string>& registry_snapshot_text();

// The compiled non-chat model pattern.
const re2::RE2& non_chat_model_pattern();

// The comparison key of a model id: the last path segment of its stripped form
// without a trailing date or version number and "-ga", letters and digits only.
std::string model_match_key(std::string_view model_id);

}  // namespace qv::catalog
