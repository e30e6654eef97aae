#pragma once

// The continuation store's reads for request handlers: they touch files, so they
// run on the blocking pool while the request waits without holding its thread.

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

// continuation_owner_model for request handlers: the conversation's owners file
// is read on the blocking pool.
net::Awaitable<std::expected<std::string, std::string>> find_continuation_owner_model(
    std::filesystem::path data_folder, UpstreamConnection connection, std::string scope, std::string requested_model);

}  // namespace qv::gateway
