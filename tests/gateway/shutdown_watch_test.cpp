/*
 * Runs wait_gateway_shutdown as a coroutine and watches its end through a future. One test keeps
 * it pending on a second thread, then sends or destroys the sender; the other sets the watch
 * before the coroutine first runs.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "gateway/shutdown_watch.hpp"

namespace qv::gateway {
namespace {

TEST(WaitGatewayShutdown, CompletesWhenTheWatchTurnsTrueOrItsSenderIsGone) {
  for (bool drop_sender : {false, true}) {
    SCOPED_TRACE(drop_sender ? "sender dropped" : "sent");
    boost::asio::io_context io;
    auto watch = std::make_shared<ShutdownWatch>();
    auto sender = std::make_unique<ShutdownSender>(watch);
    auto done = boost::asio::co_spawn(io, wait_gateway_shutdown(watch), boost::asio::use_future);
    std::thread runner([&io] { io.run_for(std::chrono::seconds(10)); });
    // A timeout here shows the wait is still pending, so the later completion comes from the send
    // or the drop.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    if (drop_sender) {
      sender.reset();
    } else {
      sender->send();
    }
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    io.stop();
    runner.join();
  }
}

TEST(WaitGatewayShutdown, CompletesAtOnceWhenAlreadySet) {
  boost::asio::io_context io;
  auto watch = std::make_shared<ShutdownWatch>();
  watch->set();
  auto done = boost::asio::co_spawn(io, wait_gateway_shutdown(watch), boost::asio::use_future);
  // No second thread is needed: run returns once the coroutine has finished.
  io.run();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

}  // namespace
}  // namespace qv::gateway
