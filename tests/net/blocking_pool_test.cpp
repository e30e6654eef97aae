// Writes that go behind (a store's synced copy of what it already holds in memory)
// never hold up the short blocking work that requests wait on, keep their order,
// and are still done when a closing program waits for its blocking work.

#include "net/blocking_pool.hpp"
#include "net/write_behind.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace qv::net {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;

  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return waiting >= count; });
  }
};

TEST(WriteBehind, StuckWritesLeaveThePoolFreeKeepTheirOrderAndAreFinishedAtClose) {
  Gate disk;
  std::mutex order_mutex;
  std::vector<int> order;
  // More stuck writes than the shared pool has threads: on the pool they would take every one.
  for (int write = 0; write < 4; ++write) {
    run_write_behind([&, write] {
      disk.pass();
      std::lock_guard lock(order_mutex);
      order.push_back(write);
    });
  }
  ASSERT_TRUE(disk.wait_for_waiting(1));

  std::mutex done_mutex;
  std::condition_variable done_changed;
  int done = 0;
  for (int read = 0; read < 3; ++read) {
    run_blocking([&] {
      std::lock_guard lock(done_mutex);
      ++done;
      done_changed.notify_all();
    });
  }
  {
    std::unique_lock lock(done_mutex);
    EXPECT_TRUE(done_changed.wait_for(lock, 60s, [&] { return done == 3; }))
        << "blocking work waited behind the stuck writes";
  }
  // One write at a time: the others wait their turn instead of passing the gate side by side.
  {
    std::lock_guard lock(disk.mutex);
    EXPECT_EQ(disk.waiting, 1);
  }

  disk.release();
  finish_blocking_work();
  std::lock_guard lock(order_mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace qv::net
