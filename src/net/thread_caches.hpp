#pragma once

#include <cstddef>
#include <functional>

#include <boost/asio/thread_pool.hpp>

namespace qv::net {

// Runs `work` once on each of the `threads` threads of `pool`, and returns once
// each has. Meant for a quiet moment: a thread still busy after a fifth of a second
// is passed over (another then runs `work` twice), and the call returns within
// two fifths of a second whatever the threads do.
void run_on_each_thread(boost::asio::thread_pool& pool, std::size_t threads, std::function<void()> work);

// Has each of the `threads` threads of `pool` give back its allocator cache
// (platform::give_back_thread_cache).
void give_back_thread_caches(boost::asio::thread_pool& pool, std::size_t threads);

// The same for the threads of the blocking pool and of the writes behind.
void give_back_blocking_thread_caches();

}  // namespace qv::net
