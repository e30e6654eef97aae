/*
 * Reports the kernel's system name, in lower case, and its machine name, both empty if uname
 * fails.
 */
#include "platform/system_name.hpp"

#include <sys/utsname.h>

#include "platform/text.hpp"

namespace qv::platform {

SystemName system_name() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return SystemName{lower_ascii(names.sysname), names.machine};
}

}  // namespace qv::platform
