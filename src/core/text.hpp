#pragma once

#include <string_view>

namespace qv::core {

// Removes ASCII white space from both ends.
std::string_view trim_space(std::string_view text);

}  // namespace qv::core
