// The operation gate: ordinary tickets are counted, a reset begins only while none
// is out and holds every other request back, and each ticket is released once.

#include "operations/operation_gate.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/messages.hpp"

namespace qv::operations {
namespace {

TEST(OperationGate, AResetWaitsForOrdinaryTicketsAndHoldsEverythingBack) {
  ASSERT_EQ(active_operations(), 0u);
  {
    auto ordinary = begin_operation("getState");
    ASSERT_TRUE(ordinary);
    EXPECT_EQ(active_operations(), 1u);
    auto refused = begin_operation("resetApplication");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), core::msg::kOperationsStillRunning);
    EXPECT_EQ(active_operations(), 1u);
  }
  EXPECT_EQ(active_operations(), 0u);

  auto reset = begin_operation("resetApplication");
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->reset());
  EXPECT_EQ(active_operations(), 0u);  // the reset ticket is never counted
  for (const char* name : {"getState", "trayAction", "resetApplication", ""}) {
    auto held_back = begin_operation(name);
    ASSERT_FALSE(held_back) << name;
    EXPECT_EQ(held_back.error(), core::msg::kResetInProgress) << name;
  }
  // A reset that ended without committing gives the gate back.
  end_operation(*reset);
  EXPECT_TRUE(begin_operation("getState"));
  EXPECT_EQ(active_operations(), 0u);
}

TEST(OperationGate, OnlyTheExactResetNameIsSpecial) {
  for (const char* name : {"ResetApplication", "resetApplication ", "resetapplication"}) {
    auto ticket = begin_operation(name);
    ASSERT_TRUE(ticket) << name;
    EXPECT_FALSE(ticket->reset()) << name;
    EXPECT_EQ(active_operations(), 1u) << name;
  }
  EXPECT_EQ(active_operations(), 0u);
}

TEST(OperationGate, ATicketIsReleasedExactlyOnce) {
  auto first = begin_operation("getState");
  auto second = begin_operation("getState");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(active_operations(), 2u);
  OperationTicket moved = std::move(*first);
  end_operation(moved);
  end_operation(moved);  // a second release of the same ticket is no release
  EXPECT_EQ(active_operations(), 1u);
  {
    OperationTicket taken = std::move(*second);
  }
  EXPECT_EQ(active_operations(), 0u);
}

TEST(OperationGateDeathTest, ACommittedResetRefusesEverythingForTheRestOfTheProcess) {
  // The commit is never undone, so it is tried in a child process.
  EXPECT_EXIT(
      {
        auto reset = begin_operation("resetApplication");
        if (!reset) std::exit(2);
        mark_reset_committed();
        end_operation(*reset);
        auto after = begin_operation("getState");
        std::exit(!after && after.error() == core::msg::kResetInProgress ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::operations
