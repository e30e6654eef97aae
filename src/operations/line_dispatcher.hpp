#pragma once

// The line mode's operation dispatcher: one request {method, args} passes the gate,
// then either one of the line mode's own arms or the core dispatcher under the core
// lock. Nothing is published: there are no windows in this mode.

#include <boost/json/value.hpp>

#include "core/subsystems.hpp"
#include "core/vorna.hpp"
#include "net/awaitable.hpp"
#include "operations/registry.hpp"

namespace qv::operations {

net::Awaitable<OperationResult> dispatch_line_rpc(const Registries& registries, core::CoreHandle core,
                                                  core::Subsystems& above, boost::json::value request);

// The request's "method" text; the empty name when it is missing or not a text.
std::string line_method(const boost::json::value& request);

}  // namespace qv::operations
