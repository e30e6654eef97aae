// The core lock: coroutines and blocking holders exclude each other and are served
// in arrival order; a cancelled wait leaves the queue, and a grant whose coroutine
// never resumes passes the lock on.

#include "core/core_lock.hpp"

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace qv::core {
namespace {

namespace asio = boost::asio;

net::Awaitable<void> take_and_note(CoreLock& lock, std::vector<std::string>& order, std::string name) {
  CoreLock::Hold hold = co_await lock.lock();
  order.push_back(name);
}

TEST(CoreLock, WaitersAreServedInArrivalOrderAcrossBothKinds) {
  CoreLock lock;
  asio::io_context runtime;
  std::vector<std::string> order;
  {
    CoreLock::Hold first = lock.lock_blocking();
    for (const char* name : {"a", "b", "c"}) asio::co_spawn(runtime, take_and_note(lock, order, name), asio::detached);
    runtime.poll();
    EXPECT_EQ(lock.waiting(), 3u);
    EXPECT_TRUE(order.empty());
  }
  runtime.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(lock.waiting(), 0u);
  // Free again: a blocking holder gets it at once.
  EXPECT_TRUE(lock.lock_blocking().held());
}

TEST(CoreLock, ACancelledWaitLeavesTheQueueAndTheNextWaiterGetsTheLock) {
  CoreLock lock;
  asio::io_context runtime;
  std::vector<std::string> order;
  asio::cancellation_signal cancel;
  bool cancelled = false;
  {
    CoreLock::Hold first = lock.lock_blocking();
    asio::co_spawn(runtime, take_and_note(lock, order, "cancelled"),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) { cancelled = !!error; }));
    asio::co_spawn(runtime, take_and_note(lock, order, "next"), asio::detached);
    runtime.poll();
    ASSERT_EQ(lock.waiting(), 2u);
    cancel.emit(asio::cancellation_type::terminal);
    runtime.poll();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(lock.waiting(), 1u);
  }
  runtime.run();
  EXPECT_EQ(order, std::vector<std::string>{"next"});
}

TEST(CoreLock, AGrantWhoseCoroutineNeverResumesReleasesTheLock) {
  CoreLock lock;
  {
    asio::io_context runtime;
    std::vector<std::string> order;
    {
      CoreLock::Hold first = lock.lock_blocking();
      asio::co_spawn(runtime, take_and_note(lock, order, "dropped"), asio::detached);
      runtime.poll();
      ASSERT_EQ(lock.waiting(), 1u);
    }
    // The grant is queued on the runtime, which ends without running it.
    EXPECT_EQ(lock.waiting(), 0u);
    EXPECT_TRUE(order.empty());
  }
  EXPECT_TRUE(lock.lock_blocking().held());
}

// The lock is released from any thread: a grant can reach a waiter while the
// coroutine that queued it is still inside its wait's setup on another thread.
TEST(CoreLock, HoldsStayExclusiveWhenManyThreadsReleaseAndWaitAtOnce) {
  constexpr int kCoroutines = 8;
  constexpr int kRounds = 20000;
  CoreLock lock;
  long counter = 0;  // guarded by lock: a lost update shows two holders at once
  asio::thread_pool runtime(4);
  for (int c = 0; c < kCoroutines; ++c) {
    asio::co_spawn(
        runtime,
        [&]() -> net::Awaitable<void> {
          for (int round = 0; round < kRounds; ++round) {
            CoreLock::Hold hold = co_await lock.lock();
            ++counter;
          }
        },
        asio::detached);
  }
  std::thread blocking([&] {
    for (int round = 0; round < kRounds; ++round) {
      CoreLock::Hold hold = lock.lock_blocking();
      ++counter;
    }
  });
  blocking.join();
  runtime.join();
  EXPECT_EQ(counter, long{kCoroutines + 1} * kRounds);
  EXPECT_EQ(lock.waiting(), 0u);
}

}  // namespace
}  // namespace qv::core
