#pragma once

// The gateway's HTTP/1.1 listener on 127.0.0.1: one coroutine session per
// connection with header, body and time limits and keep-alive, run on the
// gateway's own threads. Only connections opened by this same user are served
// (another user's are closed as soon as they are accepted), and no more at once
// than the descriptor limit leaves room for. A graceful shutdown stops accepting,
// ends idle connections and lets requests in flight finish their answers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>
#include <memory>
#include <string>

#include "gateway/http_message.hpp"
#include "net/http_client.hpp"
#include "net/loopback_listener.hpp"

namespace qv::gateway {

using GatewayHandler = std::function<net::Awaitable<GatewayAnswer>(GatewayRequest)>;

inline constexpr std::size_t kRequestHeaderLimit = 64 * 1024;

struct ServerOptions {
  // Connections served at once; more wait in the listen queue until one closes.
  // 0: derived from the descriptor limit (`connection_cap_for`).
  std::size_t max_connections = 0;
  // Test-only: shown each accepted socket's descriptor once the listener has set it up.
  std::function<void(int)> accepted_socket_probe_for_test;
};

// The connections served at once under a descriptor limit: few enough that each
// may hold one outgoing connection and files stay openable, at most a fixed cap.
std::size_t connection_cap_for(std::size_t descriptor_limit);

using ListenFailure = net::ListenFailure;

// One outgoing client per network thread: a connection is served by one thread,
// and the upstream transfers of its requests run on that same thread instead of
// handing every step over to another.
class LaneClients {
 public:
  LaneClients() = default;
  explicit LaneClients(std::vector<std::shared_ptr<net::HttpClient>> clients) : clients_(std::move(clients)) {}
  // The calling network thread's client (the first one on any other thread); null when none.
  std::shared_ptr<net::HttpClient> here() const;
  void reset() { clients_.clear(); }

 private:
  std::vector<std::shared_ptr<net::HttpClient>> clients_;
};

class GatewayServer {
 public:
  // Binds and listens on 127.0.0.1:`port` (0: any free port). No other port is tried.
  static std::expected<std::unique_ptr<GatewayServer>, ListenFailure> listen(std::uint16_t port, unsigned threads,
                                                                             ServerOptions options = {});
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  std::uint16_t port() const;
  // Starts accepting and serving with `handler` (the server task).
  void run(GatewayHandler handler);
  // The one-shot: stop accepting, close idle connections, finish requests in flight.
  void signal_shutdown();
  // Whether the server task ended within `timeout`.
  bool wait_finished(std::chrono::milliseconds timeout);
  // Closes every connection, stops the threads and waits for them.
  void abort();
  // Outgoing clients driven by the server's own threads, one per thread; release
  // them before abort().
  LaneClients make_http_clients(const net::HttpClientOptions& options);
  // A function that has each of the server's threads give back its allocator cache
  // (platform::give_back_thread_cache); once the server has stopped, it does nothing.
  std::function<void()> thread_cache_giver();

 private:
  struct Impl;
  explicit GatewayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::gateway
