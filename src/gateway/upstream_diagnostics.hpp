#pragma once

// upstream-errors.jsonl: one JSON line per upstream failure, so that a user or a
// support person can see what failed without any secret in the file. The gateway
// only builds a record and hands it over; folder checks, rotation and the append
// run on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "gateway/upstream_request_types.hpp"
#include "net/blocking_pool.hpp"
#include "traces/digests.hpp"

namespace qv::gateway {

namespace fs = std::filesystem;

inline constexpr std::string_view kUpstreamErrorsFile = "upstream-errors.jsonl";
inline constexpr std::string_view kUpstreamErrorsPreviousFile = "upstream-errors.previous.jsonl";
inline constexpr std::uint64_t kUpstreamErrorsRotateBytes = 1024 * 1024;

// Runs a task on the pool for blocking work; nothing waits for it.
using net::BlockingRunner;

struct UpstreamDiagnosticSink {
  std::mutex mutex;
  fs::path log_folder;         // guarded by mutex
  BlockingRunner run_blocking; // empty: the write runs on the caller's thread
};

std::shared_ptr<UpstreamDiagnosticSink> make_upstream_diagnostic_sink(fs::path log_folder,
                                                                      BlockingRunner run_blocking);

// How the HTTP client classified a failure, with the error's display text followed
// by the display texts of its causes, outermost first.
struct UpstreamErrorInfo {
  bool timeout = false;
  bool connect = false;
  bool request_build = false;
  std::vector<std::string> chain;
};

using traces::format_ms_rfc3339;

// Scheme, host and non-default port of a URL; "null" for an opaque origin;
// "[invalid-url]" for a text that does not parse.
std::string url_origin(std::string_view url);

// Every non-empty secret replaced by "[redacted]", URLs reduced to their origin,
// bearer tokens and key, token, password and secret assignments redacted, and the
// result cut to 1024 characters.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);

// Values that are header text, in the list's order.
std::vector<std::string> header_value_texts(const UpstreamHeaderList& headers);

boost::json::object forwarding_diagnostic(std::string_view upstream_url, std::uint64_t start_ms);
boost::json::object official_forwarding_diagnostic(std::string_view upstream_url, const UpstreamConnection& connection,
                                                   std::string_view protocol, std::uint64_t start_ms,
                                                   std::uint64_t sequence);

// "phase": "request", "websocket-handshake" or "response-body".
boost::json::object forwarding_transport_record(const UpstreamErrorInfo& error, std::string_view upstream_url,
                                                std::uint64_t start_ms, std::string_view phase,
                                                const UpstreamHeaderList& request_headers);
void record_forwarding_error(const std::shared_ptr<UpstreamDiagnosticSink>& sink, const UpstreamErrorInfo& error,
                             std::string_view upstream_url, std::uint64_t start_ms, std::string_view phase,
                             const UpstreamHeaderList& request_headers);
// A "forwarding_http_error" record for a status of 400 to 599, else nullopt.
std::optional<boost::json::object> forwarding_http_record(std::string_view upstream_url, std::uint64_t start_ms,
                                                          unsigned status);

// The "upstream_transport_error" record of the per-request handler. `headers` are
// the client's headers and the upstream request's; their values, each also without
// a leading "Bearer ", and the connection's key are kept out of the record.
boost::json::object upstream_transport_record(const UpstreamErrorInfo& error, std::string_view upstream_url,
                                              const UpstreamConnection& connection, std::string_view protocol,
                                              std::uint64_t start_ms, std::uint64_t sequence,
                                              const UpstreamHeaderList& headers);
// An "upstream_http_error" record for a status of 500 to 599, else nullopt.
std::optional<boost::json::object> upstream_http_record(std::string_view upstream_url,
                                                        const UpstreamConnection& connection,
                                                        std::string_view protocol, std::uint64_t start_ms,
                                                        std::uint64_t sequence, unsigned status,
                                                        const UpstreamHeaderList& answer_headers);

// Hands the record to the blocking pool and returns at once; no failure reaches the caller.
void write_upstream_diagnostic(const std::shared_ptr<UpstreamDiagnosticSink>& sink, boost::json::object record);
// The blocking write. On failure the record is dropped and "Upstream diagnostic
// could not be saved." goes to standard error; the result says whether it was saved.
bool append_upstream_diagnostic(UpstreamDiagnosticSink& sink, const boost::json::object& record);

}  // namespace qv::gateway
