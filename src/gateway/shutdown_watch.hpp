#pragma once

// The gateway's stop signals: a watch of one boolean that long-lived relays wait
// on, and the one-shot that ends the server's graceful-shutdown wait. Both also
// fire when their sending side is dropped.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "net/awaitable.hpp"

namespace qv::gateway {

class ShutdownWatch {
 public:
  bool is_set() const;
  // Sets the watch true and runs every waiting callback once.
  void set();
  // Runs `callback` when the watch becomes true (at once, on this thread, when it already is).
  void on_set(std::function<void()> callback);
  // The same for a waiter that may leave before the watch turns true: the returned
  // number takes the callback back out with forget(). 0 when it already ran.
  std::uint64_t subscribe(std::function<void()> callback);
  void forget(std::uint64_t subscription);

 private:
  mutable std::mutex mutex_;
  bool value_ = false;                                             // guarded by mutex_
  std::uint64_t next_subscription_ = 1;                            // guarded by mutex_
  std::map<std::uint64_t, std::function<void()>> callbacks_;       // guarded by mutex_
};

// Sending side of the watch: setting it (or dropping it) wakes every waiter.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<ShutdownWatch> watch) : watch_(std::move(watch)) {}
  ~ShutdownSender() {
    if (watch_) watch_->set();
  }
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  void send() { watch_->set(); }

 private:
  std::shared_ptr<ShutdownWatch> watch_;
};

// Completes at once when the watch already holds true, otherwise when it turns true.
net::Awaitable<void> wait_gateway_shutdown(std::shared_ptr<ShutdownWatch> watch);

}  // namespace qv::gateway
