#include "net/blocking_pool.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <boost/asio/thread_pool.hpp>

namespace qv::net {

namespace {

struct BlockingPool {
  // Two threads: the work is short file and database access, and a slow disk
  // should not hold more than a couple of such tasks at once.
  boost::asio::thread_pool pool{2};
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

}  // namespace

void run_blocking(std::function<void()> task) {
  BlockingPool& shared = blocking_pool();
  {
    std::lock_guard lock(shared.mutex);
    ++shared.unfinished;
  }
  boost::asio::post(shared.pool, [&shared, task = std::move(task)] {
    task();
    std::lock_guard lock(shared.mutex);
    if (--shared.unfinished == 0) shared.idle.notify_all();
  });
}

void finish_blocking_work() {
  BlockingPool& shared = blocking_pool();
  std::unique_lock lock(shared.mutex);
  shared.idle.wait(lock, [&] { return shared.unfinished == 0; });
}

}  // namespace qv::net
