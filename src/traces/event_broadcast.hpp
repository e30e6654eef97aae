#pragma once

// The trace store's event channel to dashboard clients: ready-made event-stream
// texts fanned out to every subscriber. Sending never blocks; a subscriber that
// falls more than the capacity behind loses its oldest texts and receives the
// reset frame before the oldest text still held. A subscriber may leave a wake-up
// that runs after every text sent to it and when the channel closes, so that a
// waiting stream need not poll.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::traces {

// What a subscriber that lost frames receives first.
inline constexpr const char* kLaggedFrame = "event: reset\ndata: {}\n\n";

class EventBroadcast {
 public:
  class Subscription {
   public:
    std::optional<std::string> try_receive();
    // True once the channel closed and every text held was taken.
    bool finished();
    // Runs on the sender's thread, without the channel's lock held; it must only
    // hand the news on (post to the waiter's executor), never wait. Once
    // set_wake(nullptr) returns, no earlier wake-up is still running.
    void set_wake(std::function<void()> wake);

   private:
    friend class EventBroadcast;
    void wake();
    std::mutex mutex_;
    std::deque<std::string> queue_;  // guarded by mutex_
    bool lagged_ = false;            // guarded by mutex_
    bool closed_ = false;            // guarded by mutex_
    std::mutex wake_mutex_;
    std::function<void()> wake_;  // guarded by wake_mutex_
  };

  explicit EventBroadcast(std::size_t capacity) : capacity_(capacity) {}
  ~EventBroadcast() { close(); }

  // A subscription of a closed channel is finished at once.
  std::shared_ptr<Subscription> subscribe();
  // Delivers to every live subscriber; with none, the text is dropped.
  void send(const std::string& text);
  // Ends every subscription after what it still holds; later sends are dropped.
  void close();
  // The subscriptions still held by someone, read now.
  std::size_t receivers();

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  bool closed_ = false;                                   // guarded by mutex_
  std::vector<std::weak_ptr<Subscription>> subscribers_;  // guarded by mutex_
};

}  // namespace qv::traces
