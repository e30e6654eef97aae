#pragma once

// The continuation store's blocking work, run for request handlers on a small
// pool of its own: a restore or a publish reads and syncs files, and a request
// thread waits for it without blocking.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "gateway/continuation_store.hpp"
#include "net/awaitable.hpp"

namespace qv::gateway {

// restore_continuation_context for request handlers: the restore runs through
// `run_blocking` (a task of the pool for blocking work) and the handler waits for
// it without blocking its thread. An empty runner restores on the caller's thread.
using ContinuationRestoreRunner = std::function<void(std::function<void()>)>;
net::Awaitable<std::expected<boost::json::value, std::string>> run_continuation_restore(
    RestoreInput input, boost::json::value body, ContinuationRestoreRunner run_blocking);

// The process's small pool for store work, so that request threads never wait on
// the disk. Usable as the runner above.
void run_blocking_task(std::function<void()> task);

// Runs store work (a publish, whose writes are synced to disk) on that pool while
// the caller waits without holding a server thread; the work's warning, if any.
net::Awaitable<std::optional<std::string>> run_store_task(std::function<std::optional<std::string>()> work);

}  // namespace qv::gateway
