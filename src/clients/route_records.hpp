#pragma once

// Whether a client's file is still exactly what the program wrote for it: the
// subscription route record ("subscription-<client>-route.json", the bare lowercase
// hex SHA-256 of the text written for a subscription connection).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/toml_document.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

// "subscription-<client>-route.json".
std::string subscription_route_record_name(std::string_view client);

std::expected<void, std::string> write_subscription_route_record(const std::filesystem::path& data_root,
                                                                 std::string_view client, std::string_view text);

// True only while the client's selected connection is a subscription connection and
// the record holds exactly the digest of `text`; a missing record is false.
std::expected<bool, std::string> read_subscription_route_record(const core::Vorna& core, std::string_view client,
                                                                std::string_view text);

inline constexpr std::string_view kCodexDirectFile = "codex-direct.json";

// True when the document's "qel_vask" provider entry is exactly the one the Codex
// direct mode last wrote (codex-direct.json), compared member by member.
// A direct configuration's ledger in the data folder, parsed; nothing when there
// is none. A read or JSON failure gives its text.
std::expected<std::optional<boost::json::value>, std::string> read_direct_ledger(const core::Vorna& core,
                                                                                 std::string_view file);

std::expected<bool, std::string> read_codex_direct_ledger(const core::Vorna& core, const core::TomlDocument& document);

}  // namespace qv::clients
