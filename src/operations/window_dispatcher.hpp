#pragma once

// The main window's operation dispatcher: the page's every call passes the caller
// check and the gate, then either one of the dispatcher's own arms or the core path
// under the core lock, which also publishes the tray state and the new state.

#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include "core/subsystems.hpp"
#include "core/vorna.hpp"
#include "net/awaitable.hpp"
#include "operations/registry.hpp"
#include "operations/shell.hpp"

namespace qv::operations {

// `caller` is the label of the window whose page made the call.
net::Awaitable<OperationResult> vorna_rpc(const Registries& registries, Shell& shell, std::string caller,
                                          core::CoreHandle core, core::Subsystems& above, std::string name,
                                          boost::json::array args);

}  // namespace qv::operations
