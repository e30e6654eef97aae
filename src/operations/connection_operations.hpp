#pragma once

// The saved connections as the page manages them: the listing, adding or changing
// one from the page's form, removing one, and which clients would lose their
// model service if connections or subscription accounts went away. Connections of
// subscription accounts belong to the account operations and are refused here.

#include <string>

#include <boost/json/object.hpp>

#include "operations/registry.hpp"

namespace qv::operations {

// The connection view: every saved connection the page may still use, with the
// state of its native Codex sign-in. The caller holds the core lock.
boost::json::object connection_view(core::Vorna& core);

// The id a new connection gets from its name: the name itself when it is a plain
// ASCII word that no other use claims, else "provider-" and 12 digits of its
// digest; "-2", "-3", ... until no saved connection has it.
std::string connection_id_from_name(const core::Vorna& core, const std::string& name);

// An http address whose host lies outside this machine and the private networks:
// the key would cross the network in the clear.
bool sends_key_in_clear(const std::string& base_url);

void add_connection_arms(Registries& registries);

}  // namespace qv::operations
