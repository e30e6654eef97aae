#include "net/blocking_pool.hpp"

#include <boost/asio/thread_pool.hpp>

namespace qv::net {

void run_blocking(std::function<void()> task) {
  // Two threads: the work is short file and database access, and a slow disk
  // should not hold more than a couple of such tasks at once.
  static boost::asio::thread_pool pool(2);
  boost::asio::post(pool, std::move(task));
}

}  // namespace qv::net
