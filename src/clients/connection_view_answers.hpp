#pragma once

// The sign-in answers of the connection view that only the client integration can
// give: whether Codex's own ChatGPT sign-in may serve an official account, and
// whether a subscription connection's native-auth binding still matches it.

#include "core/connection_view.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

// `accounts` with official_chatgpt_logins and native_auth_bound filled for the
// saved connections. The caller holds the core lock.
core::AccountAnswers connection_view_answers(const core::Vorna& core, core::AccountAnswers accounts);

}  // namespace qv::clients
