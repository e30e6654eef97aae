#pragma once

// The routines the subscription accounts reach in the folders above their own:
// the platform sign-ins (token renewals and client headers among them), the
// quota readers and the model catalogue. The running instance and a token
// command that computes its token without one wire them alike, so that a token
// is renewed the same way whichever process computes it.

#include <string>
#include <vector>

#include "accounts/subscription_stores.hpp"

namespace qv::app {

// `arguments` are the process's own: they name the test clients of a verification run.
void wire_subscription_stores(accounts::SubscriptionStores& stores, const std::vector<std::string>& arguments);

}  // namespace qv::app
