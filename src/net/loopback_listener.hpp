#pragma once

// What every local server of the program shares: a TCP listener bound to
// 127.0.0.1 (no other address, no other port tried), the check that a connection
// was opened by this same user, and a small accepting loop with a thread of its
// own for servers that need no more (the trace dashboard). The gateway binds
// through the same routine and runs its own loops on its own threads.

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

// Whether the process at the other end of an accepted loopback connection runs as this user.
bool peer_is_this_user(boost::asio::ip::tcp::socket& socket);

// A listener that accepts on one thread and serves each connection as a task of
// its own on that thread. Closing stops accepting (new connections are refused)
// while the connections already open go on until they end; the thread then ends
// by itself, so closing waits for a client at most a short grace.
class LoopbackListener {
 public:
  using ConnectionHandler = std::function<Awaitable<void>(boost::asio::ip::tcp::socket)>;

  static std::expected<std::unique_ptr<LoopbackListener>, ListenFailure> listen(std::uint16_t port);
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
