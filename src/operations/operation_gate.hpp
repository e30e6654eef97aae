#pragma once

// The process-wide record every operation asked for from outside passes first. It
// does not serialise operations (the core lock does); it counts those in flight
// so that an application reset begins only while nothing else runs, and refuses
// everything while a reset is prepared or after it was committed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv::operations {

// One operation's pass through the gate. It is released exactly once: by
// end_operation, or else when it is destroyed, which also covers a coroutine
// destroyed while it waits.
class OperationTicket {
 public:
  OperationTicket(OperationTicket&& other) noexcept;
  OperationTicket& operator=(OperationTicket&& other) noexcept;
  OperationTicket(const OperationTicket&) = delete;
  OperationTicket& operator=(const OperationTicket&) = delete;
  ~OperationTicket();

  bool reset() const { return reset_; }

 private:
  friend std::expected<OperationTicket, std::string> begin_operation(std::string_view name);
  friend void end_operation(OperationTicket& ticket);
  explicit OperationTicket(bool reset) : reset_(reset), held_(true) {}
  void release();

  bool reset_ = false;
  bool held_ = false;
};

std::expected<OperationTicket, std::string> begin_operation(std::string_view name);
void end_operation(OperationTicket& ticket);
// Set once by the reset starter when the reset worker is ready; never cleared.
void mark_reset_committed();
// The ordinary tickets out now.
std::uint64_t active_operations();

}  // namespace qv::operations
