// Work meant for every thread of a pool (giving back its allocator cache) reaches
// each thread once, even when it is too short for the pool to spread it by itself.

#include "net/thread_caches.hpp"

#include <cstddef>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace qv::net {
namespace {

TEST(RunOnEachThread, EveryThreadOfThePoolRunsTheWorkOnceBeforeItReturns) {
  for (const std::size_t threads : {1u, 3u, 8u}) {
    boost::asio::thread_pool pool(threads);
    std::mutex mutex;
    std::multiset<std::thread::id> ran;
    run_on_each_thread(pool, threads, [&] {
      std::lock_guard lock(mutex);
      ran.insert(std::this_thread::get_id());
    });
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(ran.size(), threads);
      EXPECT_EQ(std::set<std::thread::id>(ran.begin(), ran.end()).size(), threads) << threads << " threads";
      EXPECT_EQ(ran.count(std::this_thread::get_id()), 0u);
    }
    pool.join();
  }
}

}  // namespace
}  // namespace qv::net
