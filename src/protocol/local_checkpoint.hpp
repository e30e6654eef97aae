#pragma once

// A compaction item this program writes itself when it summarises a conversation
// locally. Its "encrypted_content" is a mark and the summary in Base64, so that
// the summary comes back to any upstream, of any service, as a user message.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace qv::protocol {

inline constexpr std::string_view kLocalCheckpointPrefix = "qelc1:";

// The encrypted content that carries `summary`.
std::string local_checkpoint_content(std::string_view summary);

// The user message a local checkpoint stands for; nothing when the content is no
// local checkpoint: another mark, no Base64, no UTF-8 text, or white space only.
std::optional<boost::json::value> local_checkpoint_message(std::string_view encrypted_content);

}  // namespace qv::protocol
