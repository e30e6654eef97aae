#pragma once

// A gateway started in isolated mode on a free port of 127.0.0.1, with seams the
// test scripts, and a plain HTTP/1.1 client to talk to it over real sockets.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "gateway/context.hpp"
#include "gateway/lifecycle.hpp"
#include "traces/trace_store.hpp"
#include "net/http_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace qv::gateway::test {

struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;
};

// Sends one request on a fresh connection; `host` "" means "127.0.0.1:<port>".
Reply send(std::uint16_t port, std::string_view method, std::string_view target, std::string body = {},
           std::vector<std::pair<std::string, std::string>> headers = {}, std::string host = {});

// Runs a coroutine to completion on a private io_context.
template <typename T>
T run_await(std::function<net::Awaitable<T>()> make);

std::string error_body(std::string_view protocol, std::string_view message);

// `plain` as one zstd frame, as clients send compressed bodies.
std::string zstd(std::string_view plain);

// What reached a request seam.
struct SeenRequest {
  std::string seam;
  std::string method;
  std::string target;
  bool has_origin = false;
  Origin origin;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class GatewayHarness {
 public:
  GatewayHarness();
  ~GatewayHarness();

  // Seams may be adjusted before start().
  GatewaySeams& seams() { return *seams_; }
  GatewayStartInput& input() { return input_; }
  // Opens a trace store in the trace folder unless the test gave one.
  Done start();

  // The trace records stored so far, in the order of their session files' lines;
  // waits up to a few seconds for at least `expected` of them.
  std::vector<boost::json::object> trace_records(std::size_t expected = 0);
  Done stop(bool force);

  std::uint16_t port() const { return runtime_ ? runtime_->port : 0; }
  std::shared_ptr<GatewayRuntime>& runtime() { return runtime_; }
  const std::filesystem::path& data() const { return dir_.path(); }

  // Records requests that reach switch_service_request, serve_gateway_request or the pass-through.
  void record_request_seams();
  std::vector<SeenRequest> seen();

 private:
  qv::test::TempDir dir_;
  std::shared_ptr<GatewaySeams> seams_;
  GatewayStartInput input_;
  std::shared_ptr<GatewayRuntime> runtime_;
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;  // guarded by mutex_
};

// An API-key connection to `base_url`; `format` sets its codexApiFormat.
GatewayConnection api_key_connection(const std::string& id, const std::string& base_url, const std::string& key,
                                     const std::string& format = "");

// A gateway whose routes go to the given connections through the real road, with
// its trace records in a store in the test's folder.
class RoadTest : public ::testing::Test {
 protected:
  void start_road(std::optional<GatewayConnection> codex, std::optional<GatewayConnection> claude,
                  std::vector<std::string> bearer_tokens);
  // Points the running gateway's Codex route at another connection.
  void switch_codex_connection(GatewayConnection connection);
  std::string gateway_url(std::string_view target) const;

  GatewayHarness harness;
};

// A JSON POST to `url`.
net::HttpRequest json_post(std::string url, std::string body);

struct Streamed {
  unsigned status = 0;
  std::string early;  // what arrived before the gate opened
  std::string whole;
  bool marker_before_gate = false;
};
// POSTs `body` and reads the answer; once `marker` arrived (or after a few
// seconds without it) the fake's `gate` opens and the rest is read.
Streamed stream_through(std::uint16_t port, qv::test::FakeUpstream& fake, const std::string& target,
                        const std::string& body, const std::string& marker, const std::string& gate);

struct StoppedStream {
  std::string received;
  bool clean_end = false;  // the body ended without a transport error
};
// POSTs `body` to `target` and reads the answer until `ready` holds for what
// arrived; then a forced stop runs on another thread while the rest is read.
StoppedStream stream_then_stop(GatewayHarness& harness, const std::string& target, const std::string& body,
                               const std::function<bool(const std::string&)>& ready);

}  // namespace qv::gateway::test
