#pragma once

// Where the sign-ins find the official client: the client detection of this
// machine (or of an isolated data folder), and the test client of a
// verification run on the subscription test endpoint.

#include <string>
#include <vector>

#include "signin/app_server.hpp"

namespace qv::app {

signin::OfficialCliSource official_cli_source(const std::vector<std::string>& arguments, bool test_endpoint);

}  // namespace qv::app
