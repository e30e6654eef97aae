#pragma once

// What the configuration import makes of one entry of another tool's store, and
// the gate every candidate connection passes before it may be offered: keys that
// only name an environment variable or a file, addresses with credentials, other
// tools' local proxies and this program's own gateway, services that need the
// user's own subscription sign-in and placeholder keys are refused; what is left
// is completed into a connection of this program.
//
// An item never carries a token anywhere but inside its candidate connection:
// names, reasons and fingerprints are what the page sees, and a fingerprint is a
// digest, so a key that reaches it cannot be read back.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "accounts/imported_accounts.hpp"
#include "core/settings.hpp"

namespace qv::migration {

namespace status {
inline constexpr std::string_view kNew = "new";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kNeedsLogin = "needs-login";
inline constexpr std::string_view kUnsupported = "unsupported";
}  // namespace status

// Items of one store, checked before the next entry is added.
inline constexpr std::size_t kStoreItemLimit = 1000;

// Ports of other tools' local proxies that every reader knows of.
inline constexpr std::uint16_t kCcSwitchProxyPort = 15721;
inline constexpr std::uint16_t kTolvanDefaultPort = 3425;

// One entry of a store as the preview shows it, with what an import would write.
struct ImportItem {
  std::string fingerprint;  // 64 lowercase hexadecimal digits
  std::string name;
  std::string base_url;
  std::string adapter;
  std::string status;
  std::string reason;
  // A connection entry: the connection to be written and its model ids (sorted,
  // without repeats). A login: its registration. An unsupported entry: neither.
  std::optional<core::Provider> candidate;
  std::vector<std::string> models;
  std::optional<accounts::ImportedRegistration> registration;
};

// Lowercase hexadecimal SHA-256 of the value's compact text as the project's
// writer gives it (keys in ascending byte order, no white space).
std::string json_fingerprint(const boost::json::value& value);

// The candidate's endpoint identity: base address without trailing "/", key, adapter.
std::string import_endpoint_key(const core::Provider& candidate);
// Whether a saved connection already is the candidate's endpoint; a connection of a
// subscription account never is.
bool is_same_import_endpoint(const core::Provider& saved, const core::Provider& candidate);

// The first member among `keys` that is a string with something besides white
// space, trimmed; "" when there is none.
std::string first_text_field(const boost::json::value& value, std::initializer_list<std::string_view> keys);
// An object's keys, or an array's strings and elements' string `id`s; sorted,
// without repeats and empty ids.
std::vector<std::string> collect_model_ids(const boost::json::value& value);
// Model ids sorted ascending by byte value, without repeats.
void sort_model_ids(std::vector<std::string>& models);

ImportItem unsupported_import_item(std::string_view name, const boost::json::value& raw, std::string_view reason);

// The gate and the completion of a candidate; a refusal gives an unsupported item.
ImportItem classify_import_endpoint(std::string_view name, core::Provider candidate, std::vector<std::string> models,
                                    const boost::json::value& raw, bool paused,
                                    std::span<const std::uint16_t> local_ports);

// The provider preset a coding plan's address stands for; "custom" for any other.
std::string coding_plan_preset(std::string_view base_url);

}  // namespace qv::migration
