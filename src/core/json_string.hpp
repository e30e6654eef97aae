#pragma once

// For writers that lay out an object's members themselves, around values that
// core::append_json writes.

#include <string>
#include <string_view>

namespace qv::core {

// A text as a JSON string, quotes included, exactly as append_json writes a string
// value or a key.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qv::core
