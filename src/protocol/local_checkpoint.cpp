/*
 * Writes a summary as the mark followed by Base64, and turns such content back into a user
 * message.
 */
#include "protocol/local_checkpoint.hpp"

#include <boost/json/object.hpp>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "protocol/input_items.hpp"
#include "protocol/messages.hpp"

namespace qv::protocol {

std::string local_checkpoint_content(std::string_view summary) {
  return std::string(kLocalCheckpointPrefix) + core::encode_base64(summary);
}

std::optional<boost::json::value> local_checkpoint_message(std::string_view encrypted_content) {
  if (!encrypted_content.starts_with(kLocalCheckpointPrefix)) return std::nullopt;
  auto summary = core::decode_base64(encrypted_content.substr(kLocalCheckpointPrefix.size()));
  // The order matters: the decoded text may be read only once decoding has succeeded. Trimming
  // serves the emptiness test alone; the message carries the summary untrimmed.
  if (!summary || !core::is_valid_utf8(*summary) || trim_unicode_space(*summary).empty()) return std::nullopt;
  return boost::json::object{{"role", "user"}, {"content", msg::kCheckpointPrefix + *summary}};
}

}  // namespace qv::protocol
