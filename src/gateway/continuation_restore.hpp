#pragma once

// The continuation restore for request handlers: it reads files, so it runs on
// the blocking pool while the request waits without holding its thread.

#include <expected>
#include <string>

#include <boost/json/value.hpp>

#include "gateway/continuation_store.hpp"
#include "net/blocking_pool.hpp"

namespace qv::gateway {

// restore_continuation_context for request handlers: the restore runs through
// `run_blocking` (the pool for blocking work) and the handler waits for it
// without blocking its thread. An empty runner restores on the caller's thread.
net::Awaitable<std::expected<boost::json::value, std::string>> run_continuation_restore(
    RestoreInput input, boost::json::value body, net::BlockingRunner run_blocking = net::run_blocking);

}  // namespace qv::gateway
