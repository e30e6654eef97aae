#pragma once

// How many requests the gateway is serving, which tool calls still wait for the
// client, and whether the gateway is stopping. A stop is refused while answers
// are produced or tools wait (unless forced); new requests are refused once the
// stop has begun.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/http_message.hpp"

namespace qv::gateway {

// One tool call the client still has to answer: its id and the SHA-256 hex of
// its canonical form, so that a resent history is matched by content as well.
struct PendingCall {
  std::string call_id;
  std::string digest;
  bool operator==(const PendingCall&) const = default;
};

// An answer that ended in tool calls the client still has to answer. The hashes
// tie it to its conversation, the credential that produced it and the history it
// answered, so that only the same conversation's next request settles it.
struct ToolWait {
  bool unresolved = false;                 // counts as one open call without a call list
  std::vector<PendingCall> pending_calls;  // calls still open
  std::string conversation{};              // SHA-256 hex of client id "\n" session key
  std::string credential{};                // seal owner of the connection
  std::string history_hash{};              // fingerprint of the request's whole history
  std::string response_hash{};             // SHA-256 hex of the answer id; empty until known
  std::string model_hash{};                // SHA-256 hex of the request's model (Responses only)
  std::uint64_t history_length = 0;        // normalized items of the request's history
  bool scoped = false;                     // the request had a session key
};

inline constexpr std::size_t kMaxToolWaits = 1024;
inline constexpr std::size_t kMaxPendingCallsPerWait = 256;
inline constexpr std::uint64_t kMaxOpenToolCalls = 4096;

struct RequestActivity {
  std::mutex mutex;
  // guarded by mutex
  std::uint64_t active = 0;
  std::map<std::uint64_t, ToolWait> waits;
  bool overflow = false;
  bool stopping = false;
};

// Open tool calls of a waits map: 1 per unresolved entry, else its pending calls,
// plus 1 when the map overflowed.
std::uint64_t count_waiting_tools(const std::map<std::uint64_t, ToolWait>& waits, bool overflow);

// One admitted request. Alive while the request or its answer body holds it;
// the count goes down when the last holder lets go.
class Lease {
 public:
  explicit Lease(std::shared_ptr<RequestActivity> activity);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  std::shared_ptr<RequestActivity> activity_;
};

std::expected<std::shared_ptr<Lease>, std::string> acquire_request_lease(const std::shared_ptr<RequestActivity>& activity);
std::uint64_t active_request_count(RequestActivity& activity);
std::uint64_t waiting_tool_count(RequestActivity& activity);

// The same answer whose body keeps the request counted until the body has been
// delivered, the client went away, or the body failed. With a content-length the
// lease ends as soon as the last byte has passed.
GatewayAnswer body_with_request_lease(GatewayAnswer answer, std::shared_ptr<Lease> lease);

}  // namespace qv::gateway
