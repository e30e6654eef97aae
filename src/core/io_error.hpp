#pragma once

#include <string>

namespace qv::core {

// The operating system's text for an error, followed by " (os error N)".
std::string io_error_text(int code);

}  // namespace qv::core
