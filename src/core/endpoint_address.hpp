#pragma once

// A connection's base address as users paste it often ends in an endpoint path
// ("…/v1/chat/completions"); every address built from it starts from the base.

#include <string>
#include <string_view>

namespace qv::core {

// Trailing "/" removed, then at most one of "/chat/completions", "/responses/compact",
// "/responses", "/messages" (the first that matches) cut.
std::string strip_endpoint_suffix(std::string_view base_url);

}  // namespace qv::core
