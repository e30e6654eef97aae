/*
 * Reduces a pasted address to its base in one pass: "h/v1/messages/" gives "h/v1", while
 * "h/v1//messages" keeps the slash before the cut.
 */
#include "core/endpoint_address.hpp"

namespace qv::core {

std::string strip_endpoint_suffix(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  for (std::string_view suffix : {"/chat/completions", "/responses/compact", "/responses", "/messages"}) {
    if (base_url.ends_with(suffix)) {
      base_url.remove_suffix(suffix.size());
      break;
    }
  }
  return std::string(base_url);
}

}  // namespace qv::core
