#pragma once

// The models Claude Desktop is offered for the Claude client's connection. Claude
// Desktop only shows names of the Claude form, so every other model gets a stable
// alias derived from its id's digest; the alias map travels with the profile into
// desktop-ledger.json, where the gateway reads it for the requests of the Claude
// route to find the real model again.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/settings.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

// A model id of the Claude form ("claude-" and a family word, also behind an
// "anthropic." vendor prefix) that names no other vendor's model.
bool is_claude_model_name(std::string_view model_id);

// The first 32 hexadecimal digits of the id's SHA-256 as one 128-bit number, in decimal.
std::string desktop_alias_number(std::string_view model_id);

struct DesktopModels {
  boost::json::array inference_models;  // the profile's `inferenceModels`, in ascending id order
  boost::json::object aliases;          // alias -> model id, two per aliased model
};

// Without the gateway only Claude-named models served over Anthropic Messages
// qualify; the list may be empty, which the caller refuses.
std::expected<DesktopModels, std::string> build_desktop_models(const core::Vorna& core,
                                                               const core::Provider& connection,
                                                               bool gateway_running);

// The model a request names, mapped back through the ledger's aliases and the
// connection's family models (`claude_models`). Reads the ledger and never fails:
// anything unreadable counts as no ledger. What it read is kept for
// `known_desktop_model_alias`.
std::string resolve_desktop_model_alias(const std::filesystem::path& data_folder,
                                        const boost::json::value& claude_models, std::string_view model,
                                        bool desktop_entry);
// The same answer without the disk, from the ledger read less than a second ago;
// nothing when there is none that recent.
std::optional<std::string> known_desktop_model_alias(const std::filesystem::path& data_folder,
                                                     const boost::json::value& claude_models, std::string_view model,
                                                     bool desktop_entry);
// Forgets the folder's kept ledger: its file is being written.
void forget_desktop_ledger(const std::filesystem::path& data_folder);

}  // namespace qv::clients
