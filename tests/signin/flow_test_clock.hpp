#pragma once

// A sign-in task clock for tests: every wait is recorded and passes at once,
// moving the clock's time on by its length, so that a test sees the spacing a
// task asked for without sleeping through it.

#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signin/flow_runtime.hpp"

namespace qv::test {

class RecordingClock final : public signin::FlowClock {
 public:
  std::chrono::milliseconds now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  net::Awaitable<void> sleep(std::chrono::milliseconds delay) override {
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(delay);
      now_ += delay;
    }
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds now_{1'000'000};     // guarded by mutex_
  std::vector<std::chrono::milliseconds> waits_;  // guarded by mutex_
};

}  // namespace qv::test
