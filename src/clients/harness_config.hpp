#pragma once

// DeepSeek Harness reads its model providers from YAML patch lists (one
// cordis.patch.yml per profile) and its keys from .credentials.yaml. The takeover
// appends one block fenced by two marker lines to every patch list, so that the
// undo can cut exactly that block, and adds one key line to the credentials; every
// other byte of both files stays as the user wrote it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace qv::clients {

inline constexpr std::string_view kHarnessBlockBegin = "# Qel Vask managed models begin";
inline constexpr std::string_view kHarnessBlockEnd = "# Qel Vask managed models end";
inline constexpr std::string_view kHarnessProviderId = "mje-wnnz";
inline constexpr std::string_view kHarnessModelId = "qel_vask/default";
inline constexpr std::string_view kGatewayKeyVariable = "QEL_VASK_GATEWAY_KEY";
inline constexpr std::string_view kPlaceholderKey = "mje-wnnz";

// What the Harness edits take from the takeover: the profile patch files in
// order with .credentials.yaml last, the route's model, the gateway entry address
// (ending in "/v1"), the model's catalog entry (possibly empty) and its protocol,
// one of "openai-responses", "anthropic-messages", "openai-completions".
struct HarnessInputs {
  std::vector<std::filesystem::path> paths;
  std::string model;
  std::string entry_address;
  boost::json::object catalog_entry;
  std::string protocol;
};

// One yamlBlock entry per patch file, then the yamlMapping entry of the
// credentials; nothing is written.
std::expected<std::vector<boost::json::object>, std::string> render_harness_entries(const HarnessInputs& inputs);

// The managed provider object {api, apiKeyEnv, baseURL, displayName, models}.
boost::json::object harness_provider_object(const HarnessInputs& inputs);

// The credentials text with refs.QEL_VASK_GATEWAY_KEY set to the placeholder,
// edited by line so that the rest of the file keeps its bytes.
struct CredentialsEdit {
  std::string content;
  std::optional<std::string> before_key;
};
std::expected<CredentialsEdit, std::string> edit_harness_credentials(std::string_view text);

// The undo of the two edits above on the file's current text. The patch list
// loses exactly the managed items `block` recorded (comment lines the user wrote
// inside them stay), refused when one of them was removed or changed; the
// credentials get `before_key` back on the key line (none removes the line),
// refused when the line holds anything but the placeholder.
std::expected<std::string, std::string> restore_harness_block(std::string_view current, std::string_view before,
                                                              std::string_view block);
std::expected<std::string, std::string> restore_harness_credentials(std::string_view current,
                                                                    const std::optional<std::string>& before_key);

}  // namespace qv::clients
