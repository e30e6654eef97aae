#pragma once

#include <filesystem>

// The line-request mode of isolated verification runs: one JSON request per input
// line, one compact JSON answer per output line.

#include <iosfwd>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "app/app.hpp"
#include "operations/registry.hpp"

namespace qv::app {

// Runs one request {method, args} through the line-mode dispatcher, waiting on this
// thread; for callers outside the line loop's runtime.
operations::OperationResult dispatch_line_rpc(App& app, const boost::json::value& request);

// One answer line without its line break: {"ok":true,"result":...} or
// {"error":...,"ok":false}, with "requestId" echoed when the request had one.
std::string line_rpc_response(const std::optional<boost::json::value>& request_id,
                              const operations::OperationResult& outcome);

// Serves `in` until it ends, then stops the gateway and releases the core. Requests
// without "requestId" run one after another as they are read; those with one run as
// tasks on one executor beside the reading, each waiting for the core lock in turn. Answers are queued for a writing
// thread, so the reading never waits for the caller to read `out`.
// Returns the exit code: 0, or 1 when the gateway could not be stopped.
// `test_clock`: a verification run's update clock file; its automatic update
// steps run beside the requests until the input ends.
int run_line_rpc(App& app, std::istream& in, std::ostream& out, std::ostream& err,
                 std::optional<std::filesystem::path> test_clock = std::nullopt);

}  // namespace qv::app
