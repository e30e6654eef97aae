#pragma once

// The update check: fetch and verify the manifest without holding the update
// state's lock, then write the outcome only if no later check, decline or
// download start moved the generation meanwhile.

#include <boost/json/object.hpp>

#include "core/vorna.hpp"
#include "maintenance/update_source.hpp"
#include "net/awaitable.hpp"

namespace qv::maintenance {

inline constexpr std::uint64_t kMaxUpdateSize = 1'073'741'824;

// A copy of the state object, taken under the update lock.
boost::json::object update_state_snapshot(const core::UpdateHandle& handle);

// Never fails: a failure ends in status "error"; the answer is the state when it ends.
// An automatic check keeps an offered update shown while it runs and never starts
// from "ready" or "checking".
net::Awaitable<boost::json::object> check_release_update(core::UpdateHandle handle, UpdateSource source,
                                                         bool automatic);
net::Awaitable<boost::json::object> run_update_check(core::UpdateHandle handle, UpdateSource source);

}  // namespace qv::maintenance
