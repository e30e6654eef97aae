#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// Where the first byte sequence that breaks those rules starts; nothing when the
// whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// The first `max_chars` characters (Unicode scalar values, not bytes) of valid
// UTF-8, so that a cut never splits a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// The text with each maximal invalid subpart (an impossible byte, or the start
// of a sequence that breaks off) replaced by one U+FFFD, as decoders commonly
// do, so that what was valid around it survives.
std::string replace_invalid_utf8(std::string_view text);

// The Unicode scalar values of valid UTF-8 (an invalid sequence counts as U+FFFD).
std::vector<char32_t> code_points(std::string_view text);

// The text as UTF-16 little-endian bytes, without byte-order mark or terminating
// NUL (an invalid sequence becomes U+FFFD), as Windows programs read their text files.
std::string utf16le_bytes(std::string_view text);

// Unicode's White_Space characters.
bool is_unicode_white_space(char32_t point);
// The C0 and C1 control characters: U+0000 to U+001F and U+007F to U+009F.
bool is_control_point(char32_t point);

// The text without the Unicode white space at both of its ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qv::core
