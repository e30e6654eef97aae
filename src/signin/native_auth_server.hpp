#pragma once

// The running instance's end of the local bridge. It listens on a fresh abstract
// name published with a fresh secret in native-auth-session.json, answers token
// requests for a client's binding and, in a process that shows a window,
// activation requests. Nothing here takes the core lock after the start: a slow
// token refresh holds up neither the interface nor other requests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/vorna.hpp"
#include "signin/native_auth_request.hpp"

namespace qv::signin {

namespace fs = std::filesystem;

// A latest-value channel: one counter that every accepted request to show the
// window raises by one. A receiver sees at least the latest value.
class ActivationSignal {
 public:
  void raise();
  std::uint64_t value() const;
  // Waits until the counter differs from `seen` or `timeout` passes; gives the counter.
  std::uint64_t wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t count_ = 0;  // guarded by mutex_
};

struct ServerLimits {
  RequestLimits request;
  // Bounds the answer's write to a client that stopped reading.
  std::chrono::milliseconds answer_write{5'000};
  // Requests served at once; a connection beyond them is closed unanswered.
  std::size_t max_requests = 64;
};

class NativeAuthServer {
 public:
  struct State;
  explicit NativeAuthServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  NativeAuthServer(const NativeAuthServer&) = delete;
  NativeAuthServer& operator=(const NativeAuthServer&) = delete;
  // Stops accepting and ends the requests still running; the session file stays.
  ~NativeAuthServer();

  const fs::path& data_root() const;
  const std::string& secret() const;
  const std::string& endpoint() const;
  // The receiving end of the activation signal; null in a process without a window.
  std::shared_ptr<const ActivationSignal> activation() const;

  // The end of a line-mode run: stops accepting, then removes
  // native-auth-session.json only while it still names this server's secret, so
  // that a newer instance's file is never removed.
  void stop_and_remove_session();

 private:
  std::shared_ptr<State> state_;
};

// Copies what the requests need under the core lock, listens, then publishes the
// session. The listener exists before the file names it, so a client that reads
// the file always finds a listening instance.
std::expected<std::unique_ptr<NativeAuthServer>, std::string> start_native_auth_server(
    const core::CoreHandle& core, bool has_window, const ServerLimits& limits = {});

}  // namespace qv::signin
