#pragma once

// The platform sign-ins' routines as the subscription accounts reach them. Each
// platform's routines land here as that platform is built; until then the
// platform keeps the accounts folder's answers (no accounts, "not available").

#include <memory>

#include "accounts/platform_signins.hpp"
#include "signin/app_server.hpp"

namespace qv::signin {

// The implementation the program hands to the subscription state at start-up,
// with where the official client is found.
std::shared_ptr<accounts::PlatformSignins> make_platform_signins(OfficialCliSource official_cli = {});

}  // namespace qv::signin
