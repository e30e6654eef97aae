#pragma once

// The running system's name and processor as outside services expect to read
// them in a client's user agent: what the kernel reports, never a fixed guess.

#include <string>

namespace qv::platform {

struct SystemName {
  std::string system;   // lower case, "linux"
  std::string machine;  // the processor as the kernel names it, "x86_64" or "aarch64"
};

// From uname(2); an empty field when the kernel gives nothing.
SystemName system_name();

}  // namespace qv::platform
