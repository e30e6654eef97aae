#pragma once

// The capture of one exchange's answer for the trace: the bytes the upstream
// sent (at most 32 MiB), when they came, and the gateway's trace record. A
// finished capture goes to a TraceCaptureSink; until the trace store takes them
// over, the gateway keeps finished captures in memory.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "protocol/protocol.hpp"

namespace qv::gateway {

inline constexpr std::size_t kCaptureCap = 32 * 1024 * 1024;

struct FinishedCapture {
  boost::json::object record;  // the gateway's trace record with the answer side it knows
  protocol::Protocol upstream_protocol = protocol::Protocol::responses;
  std::string conversation_key;
  std::string body;  // the captured upstream answer bytes
  std::vector<std::uint64_t> chunk_times_ms;
  bool truncated = false;
  // Dropped before it was finished (client gone, stream cut, gateway stopping).
  bool unfinished = false;
  // The final upstream answer; none when the exchange did not finish.
  std::optional<boost::json::value> final_answer;
};

class TraceCaptureSink {
 public:
  virtual ~TraceCaptureSink() = default;
  virtual void store(FinishedCapture capture) = 0;
};

// Keeps the latest finished captures in memory, oldest dropped first.
class MemoryTraceCaptures final : public TraceCaptureSink {
 public:
  explicit MemoryTraceCaptures(std::size_t keep = 256) : keep_(keep) {}
  void store(FinishedCapture capture) override;
  std::vector<FinishedCapture> snapshot() const;

 private:
  std::size_t keep_;
  mutable std::mutex mutex_;
  std::deque<FinishedCapture> captures_;  // guarded by mutex_
};

// One exchange's capture. Dropping it unfinished stores it without a final answer.
class ResponseCapture {
 public:
  ResponseCapture(std::shared_ptr<TraceCaptureSink> sink, boost::json::object record, protocol::Protocol upstream_protocol,
                  std::string conversation_key);
  ~ResponseCapture();
  ResponseCapture(const ResponseCapture&) = delete;
  ResponseCapture& operator=(const ResponseCapture&) = delete;

  // Keeps the chunk while less than 32 MiB are held; past that, marks the capture truncated.
  void append(std::string_view chunk);
  // Stores the capture; later calls do nothing.
  void finish(std::optional<boost::json::value> final_answer);

  const std::string& bytes() const { return capture_.body; }
  bool truncated() const { return capture_.truncated; }
  bool finished() const { return finished_; }
  boost::json::object& record() { return capture_.record; }

 private:
  std::shared_ptr<TraceCaptureSink> sink_;
  FinishedCapture capture_;
  bool finished_ = false;
};

}  // namespace qv::gateway
