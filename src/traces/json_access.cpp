/*
 * Keeps non-finite doubles, which JSON cannot represent, out of JSON values.
 */
#include "traces/json_access.hpp"

#include <cmath>

namespace qv::traces {

json::value number_or_null(double number) {
  if (!std::isfinite(number)) return nullptr;
  return number;
}

}  // namespace qv::traces
