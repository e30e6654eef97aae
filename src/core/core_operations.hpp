#pragma once

// The operations that work on the core state, by name with positional arguments.
// Callers hold the core mutex for the whole call and hand in the subsystems above
// the core that the tracing operations and the snapshot reach. Operations whose
// subsystems are not part of this build answer that they are not available yet and
// change nothing.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace qv::core {

struct Vorna;
class Subsystems;

using OperationResult = std::expected<boost::json::value, std::string>;

OperationResult dispatch_core_operation(Vorna& core, Subsystems& above, std::string_view name,
                                        const boost::json::array& args);

// True for every operation name the core dispatcher knows, built or not.
bool is_core_operation_name(std::string_view name);

}  // namespace qv::core
