/*
 * Guards one process-wide count of ordinary operations and one resetting flag with a mutex;
 * begin_operation tests and changes them under a single hold, so nothing can start between the
 * check and the mark. The ticket it hands out takes back its own mark when released.
 */
#include "operations/operation_gate.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "core/messages.hpp"

namespace qv::operations {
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

// Only the new ticket can be held after a move, so the mark is taken back once.
OperationTicket::OperationTicket(OperationTicket&& other) noexcept
    : reset_(other.reset_), held_(std::exchange(other.held_, false)) {}

OperationTicket& OperationTicket::operator=(OperationTicket&& other) noexcept {
  if (this != &other) {
    release();
    reset_ = other.reset_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

OperationTicket::~OperationTicket() { release(); }

void OperationTicket::release() {
  if (!std::exchange(held_, false)) return;
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  if (reset_) {
    // A reset that ends before it was committed opens the gate again; after the commit the flag
    // stays set.
    if (!reset_committed.load()) g.resetting = false;
  } else if (g.active_operations > 0) {
    --g.active_operations;
  }
}

std::expected<OperationTicket, std::string> begin_operation(std::string_view name) {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.resetting) return std::unexpected(std::string(core::msg::kResetInProgress));
  if (name == "resetApplication") {
    // Refusing leaves resetting false, so with one operation active new ordinary ones are still
    // let in.
    if (g.active_operations > 0) return std::unexpected(std::string(core::msg::kOperationsStillRunning));
    g.resetting = true;
    return OperationTicket(true);
  }
  ++g.active_operations;
  return OperationTicket(false);
}

void end_operation(OperationTicket& ticket) { ticket.release(); }

void mark_reset_committed() { reset_committed.store(true); }

std::uint64_t active_operations() {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  return g.active_operations;
}

}  // namespace qv::operations
