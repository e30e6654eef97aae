#pragma once

// The interface's text tables for what the native side labels itself: a text is
// written in Simplified Chinese and looked up in the language's table, then in
// the English one, and shown as written when neither has it.

#include <string>
#include <string_view>

namespace qv::shell {

std::string interface_text(std::string_view language, std::string_view text);

}  // namespace qv::shell
