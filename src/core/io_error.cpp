#include "core/io_error.hpp"

#include <fmt/format.h>

#include "platform/fs.hpp"

namespace qv::core {

std::string io_error_text(int code) {
  return fmt::format("{} (os error {})", platform::os_error_message(code), code);
}

}  // namespace qv::core
