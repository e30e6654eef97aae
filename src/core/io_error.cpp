/*
 * Puts the platform's text for an error code before the code itself, framed by fixed wording.
 */
#include "core/io_error.hpp"

#include <fmt/format.h>

#include "core/messages.hpp"
#include "platform/fs.hpp"

namespace qv::core {

std::string io_error_text(int code) {
  return fmt::format("{}{}{}{}", platform::os_error_message(code), msg::kOsErrorBefore, code, msg::kOsErrorAfter);
}

}  // namespace qv::core
