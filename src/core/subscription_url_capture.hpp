#pragma once

// A command-line client's browser opener during a subscription sign-in: the program
// is started with the sign-in address and leaves it where the sign-in waits for it.

#include <string>

namespace qv::core {

// Writes `url` to the file QEL_AUTH_URL_FILE names, when that file is an
// "opened-url" below "claude-subscription-homes" and the address is https or plain
// http to 127.0.0.1. Returns the exit code: 0 written, 1 refused or failed.
int capture_subscription_url(const std::string& url);

}  // namespace qv::core
