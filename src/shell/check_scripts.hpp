#pragma once

// The verification mode's check scripts: one self-contained classic script per
// suite (src/shell/web/checks/<suite>.ts), built into a table of their own so
// that no page can load them through the pages' scheme; the shell evaluates the
// chosen one in the main page.

#include <optional>
#include <string_view>
#include <vector>

namespace qv::shell {

// The script of a suite ("general", "tray", "window-lifecycle", ...: the file
// name without ".ts"); nothing for an unknown suite or damaged built-in data.
// The text stays valid until the program exits.
std::optional<std::string_view> check_script(std::string_view suite);

// Every built-in suite, in name order.
std::vector<std::string_view> check_suites();

}  // namespace qv::shell
