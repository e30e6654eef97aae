#pragma once

// The process-wide record every operation asked for from outside passes first. It
// does not serialise operations (the core mutex does); it counts those in flight
// so that an application reset begins only while nothing else runs, and refuses
// everything while a reset is prepared or after it was committed.

#include <expected>
#include <string>
#include <string_view>

namespace qv::core {

struct OperationTicket {
  bool reset = false;
};

std::expected<OperationTicket, std::string> begin_operation(std::string_view name);
void end_operation(OperationTicket ticket);
// Set once by the reset starter when the reset worker is ready; never cleared.
void mark_reset_committed();

// Releases its ticket exactly once, also when the operation ends by an exception.
class OperationScope {
 public:
  explicit OperationScope(OperationTicket ticket) : ticket_(ticket) {}
  ~OperationScope() { end_operation(ticket_); }
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  OperationTicket ticket_;
};

}  // namespace qv::core
