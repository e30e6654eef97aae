#pragma once

// A shared library that the program carries inside its own file and loads only
// when it needs it: the program stays one file (an update replaces exactly that
// file), and what the library maps stays out of the runs that never use it.

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace qv::platform {

// Loads the library whose bytes are `image` for the rest of the process's life,
// its dependencies into the global scope as if the program were linked to them,
// and answers the address of its symbol `entry`; else the loader's error text.
// `name` labels the loaded copy in the process's maps.
std::expected<void*, std::string> load_library_image(std::span<const std::byte> image, const char* name,
                                                     const char* entry);

}  // namespace qv::platform
