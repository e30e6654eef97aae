/*
 * Converts routing policies between JSON and the Policy struct. Reading goes from the whole file
 * through parse_store_document to read_policy for each platform entry, and one bad entry fails the
 * whole file. Writing uses the same key names, so its output can be read back.
 */
#include "accounts/routing_policy.hpp"

#include <array>

#include <boost/json/array.hpp>

#include "accounts/record_reader.hpp"

namespace qv::accounts {
namespace json = boost::json;

namespace {

// The order here is also the meaning of the array form: ["fixed", "a1"] sets strategy and
// fixedAccountId. No field is required, so an empty object or array gives a default Policy.
constexpr std::array<FieldSpec, 4> kPolicyFields{
    {{"strategy", false}, {"fixedAccountId", false}, {"excludedAccountIds", false}, {"accountOrder", false}}};

json::array to_array(const std::vector<std::string>& texts) {
  json::array array;
  for (const auto& text : texts) array.emplace_back(text);
  return array;
}

}  // namespace

std::expected<Policy, std::string> read_policy(const json::value& record) {
  auto fields = RecordFields::read(record, kPolicyFields);
  if (!fields) return std::unexpected("struct Policy: " + fields.error());
  FieldWalk walk(*fields);
  Policy policy;
  // These calls must stay in the order of kPolicyFields, because the walk goes by position.
  walk.text("strategy", policy.strategy);
  walk.text("fixedAccountId", policy.fixedAccountId);
  walk.texts("excludedAccountIds", policy.excludedAccountIds);
  walk.texts("accountOrder", policy.accountOrder);
  if (walk.failed()) return std::unexpected("struct Policy: " + walk.error());
  return policy;
}

std::expected<PolicyMap, std::string> parse_routing_policies(std::string_view content) {
  // Without this mode, a platform name given twice would make the file unreadable.
  auto document = parse_store_document(content, RepeatedKeys::top_level_replaces);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return std::unexpected(std::string("the routing file is not an object"));
  PolicyMap policies;
  for (const auto& member : document->get_object()) {
    auto policy = read_policy(member.value());
    if (!policy) return std::unexpected(policy.error());
    policies.insert_or_assign(std::string(member.key()), std::move(*policy));
  }
  return policies;
}

json::object policy_to_json(const Policy& policy) {
  return json::object{{"strategy", policy.strategy},
                      {"fixedAccountId", policy.fixedAccountId},
                      {"excludedAccountIds", to_array(policy.excludedAccountIds)},
                      {"accountOrder", to_array(policy.accountOrder)}};
}

}  // namespace qv::accounts
