#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qv::platform {

// An environment variable's raw bytes; nullopt when unset.
std::optional<std::string> env_var(const char* name);

// $HOME, else the password database; empty when neither knows.
std::filesystem::path home_dir();

// Per-user application data: $XDG_DATA_HOME when absolute, else ~/.local/share.
// nullopt when no home folder is known.
std::optional<std::filesystem::path> app_data_dir();

// Per-user configuration: $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> config_dir();

// The user's interface locale: LC_ALL, else LC_MESSAGES (first one set and
// non-empty). LANG is left to the caller, which has its own step for it.
std::optional<std::string> user_interface_locale();

}  // namespace qv::platform
