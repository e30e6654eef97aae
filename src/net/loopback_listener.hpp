#pragma once

// What every local server of the program shares: a TCP listener bound to
// 127.0.0.1 (no other address, no other port tried), the check of which user
// opened a connection, and a small accepting loop with a thread of its own for
// servers that need no more (the trace dashboard, the sign-in callback). The
// gateway binds through the same routine and runs its own loops on its own threads.
//
// Every account on the machine reaches 127.0.0.1. The owner of each connection is
// looked up as soon as it is accepted, and another user's connection is closed
// there and then: it never holds a connection slot, a timer or a descriptor for
// longer than that lookup.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "net/awaitable.hpp"

namespace qv::net {

struct ListenFailure {
  bool bound = false;  // true: bound, but the bound address could not be read
  std::string system_text;
};

// Opens, binds and listens on 127.0.0.1:`port` (0: any free port); answers the bound port.
std::expected<std::uint16_t, ListenFailure> bind_loopback(boost::asio::ip::tcp::acceptor& acceptor,
                                                          std::uint16_t port);

// Who opened an accepted loopback connection. `unknown`: the lookup itself failed
// (out of descriptors, the kernel not answering); that says nothing about the
// peer, so it is neither served as the owner nor dropped as a stranger: the
// server answers that it cannot serve the request now.
enum class PeerOwner { this_user, other_user, unknown };
PeerOwner peer_owner(boost::asio::ip::tcp::socket& socket);

// A listener that accepts on one thread and serves each connection as a task of
// its own on that thread, at most `max_connections` at once: more wait in the
// listen queue until one ends. Another user's connections are closed at accept;
// the handler gets the others with their owner (this user, or unknown). Closing
// stops accepting (new connections are refused) while the connections already
// open go on until they end; the thread then ends by itself, so closing waits for
// a client at most a short grace.
class LoopbackListener {
 public:
  using ConnectionHandler = std::function<Awaitable<void>(boost::asio::ip::tcp::socket, PeerOwner)>;

  static std::expected<std::unique_ptr<LoopbackListener>, ListenFailure> listen(std::uint16_t port,
                                                                                std::size_t max_connections);
  // Closes (see above).
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const;
  void run(ConnectionHandler handler);
  void close();

 private:
  struct Impl;
  static constexpr std::chrono::seconds kCloseGrace{2};
  explicit LoopbackListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
  std::future<void> finished_;
};

}  // namespace qv::net
