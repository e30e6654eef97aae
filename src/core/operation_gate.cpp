/*
 * Admits ordinary operations by counting them and a reset by raising a flag, both under one mutex,
 * so that the check and the change are a single step for competing threads.
 */
#include "core/operation_gate.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/messages.hpp"

namespace qv::core {
namespace {

struct OperationGate {
  std::mutex mutex;
  std::uint64_t active_operations = 0;  // guarded by mutex
  bool resetting = false;               // guarded by mutex
};

OperationGate& gate() {
  static OperationGate instance;
  return instance;
}

std::atomic<bool> reset_committed{false};

}  // namespace

std::expected<OperationTicket, std::string> begin_operation(std::string_view name) {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  // Tested before the name, so a second reset is refused as well.
  if (g.resetting) return std::unexpected(std::string(msg::kResetInProgress));
  if (name == "resetApplication") {
    if (g.active_operations > 0) return std::unexpected(std::string(msg::kOperationsStillRunning));
    g.resetting = true;
    return OperationTicket{true};
  }
  ++g.active_operations;
  return OperationTicket{false};
}

void end_operation(OperationTicket ticket) {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  if (ticket.reset) {
    // After the commit the flag stays set and begin_operation refuses until the process ends; a
    // reset that ends uncommitted reopens the gate.
    if (!reset_committed.load()) g.resetting = false;
  } else if (g.active_operations > 0) {
    --g.active_operations;
  }
}

void mark_reset_committed() { reset_committed.store(true); }

}  // namespace qv::core
