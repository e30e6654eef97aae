/*
 * Builds the Responses usage object from an upstream answer of another protocol. Counts come from
 * the normalised usage, while the output details start as a copy of the upstream's own. An answer
 * without a usage object gives null, so unknown usage is not shown as zeros.
 */
#include "protocol/responses_usage.hpp"

#include "protocol/input_items.hpp"
#include "protocol/usage_normalization.hpp"

namespace qv::protocol {
namespace json = boost::json;

namespace {

json::value count_or_zero(const NormalizedUsage& usage, std::string_view key) {
  const json::value* value = usage.if_contains(key);
  return as_unsigned(value) ? *value : json::value(0);
}

}  // namespace

json::value responses_usage_object(const json::value& answer, std::string_view protocol) {
  const json::value* upstream_usage = member(answer, "usage");
  if (upstream_usage == nullptr || !upstream_usage->is_object()) return nullptr;
  NormalizedUsage usage = normalize_usage_default(answer, protocol);

  json::object input_details{{"cached_tokens", count_or_zero(usage, "cacheReadTokens")}};
  constexpr std::pair<std::string_view, std::string_view> kCacheWrites[] = {
      {"cacheCreationTokens", "cache_write_tokens"},
      {"cacheCreation5mTokens", "cache_write_5m_tokens"},
      {"cacheCreation1hTokens", "cache_write_1h_tokens"}};
  // Cache writes appear only when they are known, unlike cached_tokens, which falls back to 0.
  for (auto [normalized, responses_key] : kCacheWrites) {
    const json::value* value = usage.if_contains(normalized);
    if (as_unsigned(value)) input_details[responses_key] = *value;
  }

  json::object output_details;
  // The first of these names that holds an object is copied whole, so detail counts not named here
  // survive.
  for (std::string_view key : {"completion_tokens_details", "output_tokens_details", "output_token_details"}) {
    const json::value* details = upstream_usage->get_object().if_contains(key);
    if (details != nullptr && details->is_object()) {
      output_details = details->get_object();
      break;
    }
  }
  // Set after the copy so that the normalised count replaces the upstream's.
  output_details["reasoning_tokens"] = count_or_zero(usage, "reasoningTokens");

  const json::value* total = usage.if_contains("totalTokens");
  return json::object{{"input_tokens", count_or_zero(usage, "inputTotalTokens")},
                      {"output_tokens", count_or_zero(usage, "outputTokens")},
                      {"total_tokens", total != nullptr ? *total : json::value()},
                      {"input_tokens_details", std::move(input_details)},
                      {"output_tokens_details", std::move(output_details)}};
}

}  // namespace qv::protocol
