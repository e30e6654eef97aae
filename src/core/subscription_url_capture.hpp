#pragma once

// A command-line client's browser opener during a subscription sign-in: the program
// is started with the sign-in address and leaves it where the sign-in waits for it.

#include <filesystem>
#include <string>

namespace qv::core {

// Whether `target` is the address file of a Claude account home, exactly
// <data folder>/claude-subscription-homes/claude-<name>/opened-url: an absolute path
// whose home folder exists and is reached without links, "." or "..", and whose
// file is absent or a regular file.
bool is_subscription_url_file(const std::filesystem::path& target);

// Writes `url` to the file QEL_AUTH_URL_FILE names, when is_subscription_url_file
// holds for it and the address is https or plain http to 127.0.0.1. Returns the
// exit code: 0 written, 1 refused or failed.
int capture_subscription_url(const std::string& url);

}  // namespace qv::core
