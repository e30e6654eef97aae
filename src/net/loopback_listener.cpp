#include "net/loopback_listener.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/fs.hpp"
#include "platform/peer_owner.hpp"

namespace qv::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Failed accepts (out of descriptors or memory) pause before the next try, growing
// up to a second, so that exhaustion does not turn into a busy loop.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMost = std::chrono::milliseconds(1000);
// While the listener is full, the accept loop looks again at least this often.
constexpr auto kSlotRecheck = std::chrono::seconds(1);

}  // namespace

std::expected<std::uint16_t, ListenFailure> bind_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
  boost::system::error_code error;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(ListenFailure{false, error.message()});
  tcp::endpoint bound = acceptor.local_endpoint(error);
  if (error) return std::unexpected(ListenFailure{true, error.message()});
  return bound.port();
}

PeerOwner peer_owner(tcp::socket& socket) {
  auto owner = platform::tcp_peer_owner(socket.native_handle());
  if (!owner) return PeerOwner::unknown;
  return *owner == platform::current_uid() ? PeerOwner::this_user : PeerOwner::other_user;
}

struct LoopbackListener::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::uint16_t port = 0;
  std::size_t max_connections = 1;
  std::size_t open_connections = 0;  // touched only on the loop's thread
  asio::steady_timer slot_freed{io};
  bool running = false;
  // A second close must not post again: once the loop has ended, a posted handler
  // would stay queued and keep the loop's state alive through its own capture.
  std::atomic<bool> closing{false};

  net::Awaitable<void> accept_loop(ConnectionHandler handler) {
    auto backoff = kAcceptBackoffFirst;
    asio::steady_timer pause(io);
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      // Over the cap the next connection waits in the listen queue instead of
      // being accepted and dropped.
      while (open_connections >= max_connections && acceptor.is_open()) {
        slot_freed.expires_after(kSlotRecheck);
        co_await slot_freed.async_wait(use_tuple);
      }
      auto [error, socket] = co_await acceptor.async_accept(use_tuple);
      if (error) {
        if (!acceptor.is_open() || error == asio::error::operation_aborted) break;
        pause.expires_after(backoff);
        co_await pause.async_wait(use_tuple);
        backoff = std::min(backoff * 2, kAcceptBackoffMost);
        continue;
      }
      backoff = kAcceptBackoffFirst;
      const PeerOwner owner = peer_owner(socket);
      boost::system::error_code ignored;
      if (owner == PeerOwner::other_user) {
        socket.close(ignored);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ignored);
      ++open_connections;
      asio::co_spawn(io, serve(handler, std::move(socket), owner), asio::detached);
    }
  }

  // The loop's thread holds this state until the last connection has ended.
  net::Awaitable<void> serve(ConnectionHandler handler, tcp::socket socket, PeerOwner owner) {
    try {
      co_await handler(std::move(socket), owner);
    } catch (...) {
      // A handler that failed still frees its slot.
    }
    --open_connections;
    slot_freed.cancel();
  }
};

std::expected<std::unique_ptr<LoopbackListener>, ListenFailure> LoopbackListener::listen(std::uint16_t port,
                                                                                       std::size_t max_connections) {
  auto impl = std::make_shared<Impl>();
  impl->max_connections = std::max<std::size_t>(1, max_connections);
  auto bound = bind_loopback(impl->acceptor, port);
  if (!bound) return std::unexpected(bound.error());
  impl->port = *bound;
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(impl)));
}

LoopbackListener::~LoopbackListener() {
  close();
  // A connection that is still ending gets a short grace, so that its state is
  // freed before the process goes on (or exits); a client that holds on longer
  // keeps the thread, which frees everything once it ends.
  if (thread_.joinable()) {
    if (finished_.valid() && finished_.wait_for(kCloseGrace) == std::future_status::ready) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
}

std::uint16_t LoopbackListener::port() const { return impl_->port; }

void LoopbackListener::run(ConnectionHandler handler) {
  if (impl_->running) return;
  impl_->running = true;
  impl_->work.emplace(asio::make_work_guard(impl_->io));
  asio::co_spawn(impl_->io, impl_->accept_loop(std::move(handler)), asio::detached);
  // The thread owns the loop's state: it ends, and frees it, once the last
  // connection has ended after the close.
  std::promise<void> finished;
  finished_ = finished.get_future();
  thread_ = std::thread([impl = impl_, finished = std::move(finished)]() mutable {
    impl->io.run();
    impl->io.restart();
    impl->io.poll();
    impl.reset();
    finished.set_value();
  });
}

void LoopbackListener::close() {
  if (!impl_ || impl_->closing.exchange(true)) return;
  if (!impl_->running) {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    return;
  }
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->slot_freed.cancel();
    impl->work.reset();
  });
}

}  // namespace qv::net
