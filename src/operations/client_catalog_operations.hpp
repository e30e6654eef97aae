#pragma once

// The model page's list of coding clients: which catalogue clients are installed,
// the clients whose models the program manages (settings key modelClients, with
// modelClientsVersion 2), the installation folders the user picked for them
// (clientInstallationLocations), and whether the ChatGPT or Codex desktop program
// runs. `line_mode` is a run with "--rpc" or "--smoke", whose isolated detection
// may be pointed at a test home inside the data folder.

#include <string>
#include <string_view>
#include <vector>

#include "operations/registry.hpp"

namespace qv::operations {

// A program name of the ChatGPT or Codex desktop program, in any case.
bool is_chatgpt_program_name(std::string_view name);

// The registries must outlive every dispatch: removing a client switches its route
// off through the core dispatcher's own "toggleClient".
void add_client_catalog_arms(Registries& registries, bool line_mode);

}  // namespace qv::operations
