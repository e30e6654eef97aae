#pragma once

// The small ASCII text rules that headers, settings, model ids and trace lines
// share. They live at the bottom of the folder order because the HTTP client reads
// headers with them too. Unicode-aware trimming is a converter rule of its own
// (protocol/input_items) and is not here.

#include <string>
#include <string_view>

namespace qv::platform {

// ASCII white space: blank, tab, line feed, vertical tab, form feed, carriage return.
bool is_ascii_space(char c);

// Removes ASCII white space from both ends, or from the start only.
std::string_view trim_space(std::string_view text);
std::string_view trim_space_start(std::string_view text);

// Whether the text is empty or ASCII white space only.
bool is_blank(std::string_view text);

// Removes, from both ends, the white space that may surround an event stream or
// a JSON answer: blank, tab, line feed, form feed and carriage return. A vertical
// tab is not white space there, so a body that begins with one is not a stream.
std::string_view trim_body_space(std::string_view text);

// Removes blanks and tabs from both ends: HTTP's optional white space around a
// header value or a comma-separated list item.
std::string_view trim_blanks(std::string_view text);

// Removes carriage returns and line feeds from both ends.
std::string_view trim_line_ends(std::string_view text);

// ASCII letters lower-cased; every other byte, UTF-8 included, is kept as it is.
char lower_ascii(char c);
std::string lower_ascii(std::string_view text);
// Every letter lowered by the Unicode case tables (one code point to one, as the
// system's UTF-8 locale maps them); bytes that are not valid UTF-8 stay as they are.
std::string lower_unicode(std::string_view text);

// Equality, or a prefix, with ASCII letters compared without regard to case.
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view text, std::string_view prefix);

}  // namespace qv::platform
