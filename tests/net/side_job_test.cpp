// Work run alongside a request: whoever comes to it first runs it, so taking it
// never waits for a busy pool; work already under way is waited for, and work
// let go of before it began never runs.

#include "net/side_job.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::net {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it.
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

// Jobs that hold every thread of the pool until their gate opens.
std::vector<SideJob<int>> hold_the_pool(Gate& gate) {
  std::vector<SideJob<int>> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back([&gate] {
      gate.pass();
      return 0;
    });
  }
  EXPECT_TRUE(gate.wait_for_waiting(2));
  return held;
}

TEST(SideJob, WorkThePoolHasNotBegunIsRunByTheTakerAndWorkLetGoOfNeverRuns) {
  Gate gate;
  std::vector<SideJob<int>> held = hold_the_pool(gate);

  SideJob<std::thread::id> taken([] { return std::this_thread::get_id(); });
  EXPECT_EQ(taken.take(), std::this_thread::get_id());
  EXPECT_FALSE(taken.pending());

  std::atomic<int> runs = 0;
  { SideJob<int> dropped([&runs] { return ++runs; }); }

  gate.release();
  for (auto& job : held) EXPECT_EQ(job.take(), 0);
  // Queued after the dropped job's turn: that turn finds the job called off.
  SideJob<int> after([] {
    std::this_thread::sleep_for(1ms);
    return 1;
  });
  EXPECT_EQ(after.take(), 1);
  EXPECT_EQ(runs.load(), 0);
}

TEST(SideJob, WorkUnderWayIsWaitedForByTheTakerAndByLettingGo) {
  struct Case {
    std::string name;
    bool let_go;
  };
  for (const Case& test : {Case{"taken", false}, Case{"let go of", true}}) {
    SCOPED_TRACE(test.name);
    Gate gate;
    std::atomic<bool> finished = false;
    auto job = std::make_unique<SideJob<std::string>>([&] {
      gate.pass();
      finished = true;
      return std::string("done on the pool");
    });
    ASSERT_TRUE(gate.wait_for_waiting(1));
    std::thread opener([&] {
      std::this_thread::sleep_for(20ms);
      gate.release();
    });
    if (test.let_go) {
      job.reset();
    } else {
      EXPECT_EQ(job->take(), "done on the pool");
    }
    // Whatever the job read may be changed now: it has finished.
    EXPECT_TRUE(finished.load());
    opener.join();
  }
}

TEST(SideJob, AFailureReachesTheTakerWhereverTheWorkRan) {
  Gate gate;
  std::vector<SideJob<int>> held = hold_the_pool(gate);
  SideJob<int> in_line([]() -> int { throw std::runtime_error("no room"); });
  EXPECT_THROW(in_line.take(), std::runtime_error);
  gate.release();
  for (auto& job : held) job.take();

  SideJob<int> on_pool([]() -> int {
    std::this_thread::sleep_for(5ms);
    throw std::runtime_error("no room");
  });
  std::this_thread::sleep_for(1ms);
  EXPECT_THROW(on_pool.take(), std::runtime_error);
}

}  // namespace
}  // namespace qv::net
