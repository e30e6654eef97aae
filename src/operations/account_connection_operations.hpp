#pragma once

// The operations that tie subscription accounts to saved connections: making
// the connection "subscription-<account id>" of an account, removing accounts
// from the program together with their connections, and renaming an account in
// its store and in its connection. Removal only hides an account: its
// credentials stay in the store, so that a new sign-in of the same account can
// connect it again; signing out is what drops them.

#include "operations/registry.hpp"

namespace qv::operations {

void add_account_connection_arms(Registries& registries);

}  // namespace qv::operations
