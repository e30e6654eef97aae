#include "accounts/account_kind.hpp"

namespace qv::accounts {

std::string_view platform_by_prefix(std::string_view account_id) {
  // An id that begins with the official prefix begins with none of the others.
  if (account_id.starts_with("official-chatgpt")) return "chatgpt";
  if (account_id.starts_with("cursor-")) return "cursor";
  if (account_id.starts_with("claude-subscription-")) return "claude";
  if (account_id.starts_with("copilot-")) return "copilot";
  if (account_id.starts_with("grok-")) return "grok";
  return "chatgpt";
}

}  // namespace qv::accounts
