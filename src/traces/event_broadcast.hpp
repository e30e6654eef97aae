#pragma once

// The trace store's event channel to dashboard clients: ready-made event-stream
// texts fanned out to every subscriber. Sending never blocks; a subscriber that
// falls more than the capacity behind loses its oldest texts and receives the
// reset frame before the oldest text still held.

#include <cstddef>
#include <deque>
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

   private:
    friend class EventBroadcast;
    std::mutex mutex_;
    std::deque<std::string> queue_;  // guarded by mutex_
    bool lagged_ = false;            // guarded by mutex_
  };

  explicit EventBroadcast(std::size_t capacity) : capacity_(capacity) {}

  std::shared_ptr<Subscription> subscribe();
  // Delivers to every live subscriber; with none, the text is dropped.
  void send(const std::string& text);

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Subscription>> subscribers_;  // guarded by mutex_
};

}  // namespace qv::traces
