#pragma once

#include <string>
#include <string_view>

namespace qv::core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with each maximal invalid subpart (an impossible byte, or the start
// of a sequence that breaks off) replaced by one U+FFFD, as decoders commonly
// do, so that what was valid around it survives.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace qv::core
