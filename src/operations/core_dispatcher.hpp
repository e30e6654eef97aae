#pragma once

// The dispatcher of every operation that works on the core state: a fixed series
// of guards, then the arm the core registry holds for the exact name. Callers hold
// the core lock for the whole call and hand in the subsystems above the core that
// the arms reach.

#include <string_view>

#include <boost/json/array.hpp>

#include "core/subsystems.hpp"
#include "core/vorna.hpp"
#include "net/awaitable.hpp"
#include "operations/registry.hpp"

namespace qv::operations {

net::Awaitable<OperationResult> dispatch_core_operation(const Registries& registries, core::Vorna& core,
                                                        core::Subsystems& above, std::string_view name,
                                                        const boost::json::array& args);

// Takes the core lock, then dispatches; for callers that pass no gate.
net::Awaitable<OperationResult> dispatch_core_locked(const Registries& registries, core::CoreHandle core,
                                                     core::Subsystems& above, std::string name,
                                                     boost::json::array args);

}  // namespace qv::operations
