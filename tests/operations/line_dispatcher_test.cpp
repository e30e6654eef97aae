// The line-mode dispatcher: what it reads of a request, the gate in front of it,
// and the order in which a waiting call gives back the core lock and its ticket.

#include "operations/line_dispatcher.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "core/messages.hpp"
#include "operations/operation_gate.hpp"
#include "operations_fixture.hpp"

namespace qv::operations {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing::run_now;

// Sends line-mode requests through dispatch_line_rpc and watches two things a call holds on its
// way: an operation ticket, counted by active_operations, and a place in the queue for the core
// lock. Simple cases use call, which runs a request to its answer. The waiting cases spawn
// requests on an io_context of their own while the test holds the lock, then step that context by
// hand.
class LineDispatcher : public testing::OperationsTest {
 protected:
  OperationResult call(json::value request) {
    return run_now(dispatch_line_rpc(registries, core, above, std::move(request)));
  }
};

// A method that is not text, or a request that is not an object, is treated like an empty name:
// the error is the bare prefix with nothing appended.
TEST_F(LineDispatcher, MalformedMethodOrArgumentsAreNoErrorOfTheirOwn) {
  struct Case {
    json::value request;
    std::string error;  // empty: answers a value
  } cases[] = {
      {json::object{{"method", "getState"}}, ""},
      {json::object{{"method", 7}}, core::msg::kUnsupportedOperation},
      {json::array{1, 2}, core::msg::kUnsupportedOperation},
      {json::object{{"method", "minimizeWindow"}}, std::string(core::msg::kUnsupportedOperation) + "minimizeWindow"},
      // Arguments that are no list: the operation runs with none.
      {json::object{{"method", "setTheme"}, {"args", json::object{{"0", "night"}}}}, "无效主题"},
      {json::object{{"method", "getLegacyRendererPreferences"}},
       std::string(core::msg::kOperationNotAvailable) + "getLegacyRendererPreferences"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.request);
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << c.request;
    } else {
      ASSERT_FALSE(answer) << c.request;
      EXPECT_EQ(answer.error(), c.error) << c.request;
    }
  }
  // Refused requests must hand back their tickets as well as answered ones.
  EXPECT_EQ(active_operations(), 0u);
}

TEST_F(LineDispatcher, WhileAResetTicketIsOutEveryNameIsHeldBack) {
  auto reset = begin_operation("resetApplication");
  ASSERT_TRUE(reset);
  // The gate answers before the name is looked at, so "unknown" gets the reset message, and a
  // second reset is held back too.
  for (const char* name : {"getState", "fetchModels", "resetApplication", "unknown"}) {
    auto answer = call(json::object{{"method", name}});
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), core::msg::kResetInProgress) << name;
  }
  end_operation(*reset);
  EXPECT_TRUE(call(json::object{{"method", "getState"}}));
}

TEST_F(LineDispatcher, ACallCancelledWhileItWaitsForTheCoreLockGivesBackItsTicket) {
  asio::io_context runtime;
  asio::cancellation_signal cancel;
  bool ended = false;
  std::exception_ptr failure;
  {
    // Another holder keeps the core busy while the call arrives.
    core::CoreLock::Hold busy = core->lock_blocking();
    asio::co_spawn(runtime, dispatch_line_rpc(registries, core, above, json::object{{"method", "getState"}}),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, OperationResult) {
                     ended = true;
                     failure = error;
                   }));
    // poll runs what is ready and returns. run would never come back here, because the call waits
    // for a lock this same thread holds.
    runtime.poll();
    // One waiter and one active operation together show that the ticket is taken before the lock
    // is waited for, which is why a reset is refused meanwhile.
    ASSERT_EQ(core->core_lock().waiting(), 1u);
    EXPECT_EQ(active_operations(), 1u);
    EXPECT_EQ(begin_operation("resetApplication").error(), core::msg::kOperationsStillRunning);

    cancel.emit(asio::cancellation_type::terminal);
    // The cancelled coroutine needs another poll to unwind and reach its completion handler.
    runtime.poll();
    EXPECT_TRUE(ended);
    // Cancellation ends the call with an exception, not with an OperationResult.
    EXPECT_TRUE(failure);
    EXPECT_EQ(core->core_lock().waiting(), 0u);
    // The ticket is back although the lock is still held elsewhere, so the reset refused above can
    // now begin.
    EXPECT_EQ(active_operations(), 0u);
    auto reset = begin_operation("resetApplication");
    EXPECT_TRUE(reset);
  }
  // The lock is free again once its holder lets go: nobody cancelled is left holding it.
  EXPECT_TRUE(call(json::object{{"method", "getState"}}));
}

TEST_F(LineDispatcher, QueuedCallsTakeTheCoreLockInTurnAndEachReleasesItsTicket) {
  asio::io_context runtime;
  int answered = 0;
  {
    core::CoreLock::Hold busy = core->lock_blocking();
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(runtime, dispatch_line_rpc(registries, core, above, json::object{{"method", "getState"}}),
                     [&](std::exception_ptr error, OperationResult answer) {
                       EXPECT_FALSE(error);
                       EXPECT_TRUE(answer);
                       ++answered;
                     });
    }
    // Starts all five calls and leaves each suspended on the lock, ticket in hand.
    runtime.poll();
    EXPECT_EQ(core->core_lock().waiting(), 5u);
    EXPECT_EQ(active_operations(), 5u);
  }
  // Must come after the block that holds the lock; run returns once no work is left, so all five
  // handlers have finished by then.
  runtime.run();
  EXPECT_EQ(answered, 5);
  EXPECT_EQ(active_operations(), 0u);
}

}  // namespace
}  // namespace qv::operations
