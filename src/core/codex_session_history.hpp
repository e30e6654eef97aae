#pragma once

// The service that moves the Codex client's recorded conversations to the
// program's own provider id and back. It lives with the trace store, above the
// core; the program registers it in the core state at start-up, and the Codex
// enhancement settings call it through that member.

#include <expected>
#include <functional>
#include <string>

#include <boost/json/value.hpp>

namespace qv::core {

struct Vorna;

enum class HistoryMove { migrate, restore };

// Runs with the core lock held and never on a network thread: it reads and
// rewrites the client's files and state databases. Saves
// codexEnhancements.pendingHistoryRestore and answers the counters object, or a
// message.
using CodexSessionHistory = std::function<std::expected<boost::json::value, std::string>(Vorna& core, HistoryMove move)>;

}  // namespace qv::core
