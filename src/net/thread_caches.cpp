#include "net/thread_caches.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

#include "platform/allocator.hpp"

namespace qv::net {

void run_on_each_thread(boost::asio::thread_pool& pool, std::size_t threads, std::function<void()> work) {
  if (threads == 0) return;
  struct Gathering {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    std::size_t done = 0;
  };
  // Each task holds its thread until all have arrived, so that every thread takes
  // one; the tasks may outlive this call when a thread is busy.
  auto gathering = std::make_shared<Gathering>();
  constexpr auto kWaitForOthers = std::chrono::milliseconds(200);
  for (std::size_t at = 0; at < threads; ++at) {
    boost::asio::post(pool, [gathering, threads, work, kWaitForOthers] {
      work();
      std::unique_lock lock(gathering->mutex);
      ++gathering->arrived;
      gathering->changed.notify_all();
      gathering->changed.wait_for(lock, kWaitForOthers, [&] { return gathering->arrived >= threads; });
      ++gathering->done;
      gathering->changed.notify_all();
    });
  }
  std::unique_lock lock(gathering->mutex);
  gathering->changed.wait_for(lock, 2 * kWaitForOthers, [&] { return gathering->done >= threads; });
}

void give_back_thread_caches(boost::asio::thread_pool& pool, std::size_t threads) {
  run_on_each_thread(pool, threads, platform::give_back_thread_cache);
}

}  // namespace qv::net
