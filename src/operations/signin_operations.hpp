#pragma once

// The sign-in operations: starting and cancelling a subscription sign-in,
// signing an account out, an official account's reset credits and, in isolated
// verification only, the address of the sign-in that waits.

#include "operations/registry.hpp"

namespace qv::operations {

void add_signin_arms(Registries& registries);

}  // namespace qv::operations
