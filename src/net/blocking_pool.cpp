#include "net/blocking_pool.hpp"
#include "net/thread_caches.hpp"
#include "net/write_behind.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <boost/asio/thread_pool.hpp>

namespace qv::net {

namespace {

// Two threads: the work is short file and database access, and a slow disk
// should not hold more than a couple of such tasks at once.
constexpr std::size_t kBlockingThreads = 2;
// One thread for writes nothing waits on: they sync, and they go in order.
constexpr std::size_t kWriteBehindThreads = 1;

struct BlockingPool {
  boost::asio::thread_pool pool{kBlockingThreads};
  boost::asio::thread_pool write_behind{kWriteBehindThreads};
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t unfinished = 0;
};

// Never destroyed: a task may still be running while the process's other statics
// go away, and a destroyed pool would abandon queued writes.
BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool;
  return *pool;
}

void post_counted(BlockingPool& shared, boost::asio::thread_pool& where, std::function<void()> task) {
  {
    std::lock_guard lock(shared.mutex);
    ++shared.unfinished;
  }
  boost::asio::post(where, [&shared, task = std::move(task)] {
    task();
    std::lock_guard lock(shared.mutex);
    if (--shared.unfinished == 0) shared.idle.notify_all();
  });
}

}  // namespace

void run_blocking(std::function<void()> task) {
  BlockingPool& shared = blocking_pool();
  post_counted(shared, shared.pool, std::move(task));
}

void run_write_behind(std::function<void()> task) {
  BlockingPool& shared = blocking_pool();
  post_counted(shared, shared.write_behind, std::move(task));
}

void give_back_blocking_thread_caches() {
  BlockingPool& shared = blocking_pool();
  give_back_thread_caches(shared.pool, kBlockingThreads);
  give_back_thread_caches(shared.write_behind, kWriteBehindThreads);
}

void finish_blocking_work() {
  BlockingPool& shared = blocking_pool();
  std::unique_lock lock(shared.mutex);
  shared.idle.wait(lock, [&] { return shared.unfinished == 0; });
}

}  // namespace qv::net
