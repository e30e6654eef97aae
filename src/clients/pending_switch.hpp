#pragma once

// Giving Codex, Claude Code and Claude Desktop back their direct configuration
// while the gateway keeps serving: before a connection change runs on a core
// without a running gateway, and at the gateway's stop. Every outside change of a
// value the gateway manages is found before anything is written.

#include <expected>
#include <string>

#include <boost/json/value.hpp>

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

// `takeover` is the running gateway's record of what it wrote (the content of
// gateway-recovery.json); it is only read. The caller holds the core lock.
std::expected<void, std::string> apply_pending_provider_switch(const core::Vorna& core,
                                                               const boost::json::value& takeover);

}  // namespace qv::clients
