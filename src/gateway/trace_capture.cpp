/*
 * Gathers one exchange's answer bytes and arrival times and moves them to a sink at most once,
 * through finish or, failing that, the destructor.
 */
#include "gateway/trace_capture.hpp"

#include <utility>

#include "core/clock.hpp"

namespace qv::gateway {

void MemoryTraceCaptures::store(FinishedCapture capture) {
  std::lock_guard guard(mutex_);
  captures_.push_back(std::move(capture));
  while (captures_.size() > keep_) captures_.pop_front();
}

std::vector<FinishedCapture> MemoryTraceCaptures::snapshot() const {
  std::lock_guard guard(mutex_);
  return {captures_.begin(), captures_.end()};
}

ResponseCapture::ResponseCapture(std::shared_ptr<TraceCaptureSink> sink, boost::json::object record,
                                 protocol::Protocol upstream_protocol, std::string conversation_key)
    : sink_(std::move(sink)) {
  capture_.record = std::move(record);
  capture_.upstream_protocol = upstream_protocol;
  capture_.conversation_key = std::move(conversation_key);
}

ResponseCapture::~ResponseCapture() {
  if (!finished_) capture_.unfinished = true;
  finish(std::nullopt);
}

void ResponseCapture::append(std::string_view chunk) {
  if (finished_ || capture_.truncated) return;
  // A chunk that would pass the cap is dropped whole, and truncated then turns away even smaller
  // later ones, so body stays an unbroken start of the answer with one time per kept chunk.
  if (capture_.body.size() + chunk.size() > kCaptureCap) {
    capture_.truncated = true;
    return;
  }
  capture_.body.append(chunk);
  capture_.chunk_times_ms.push_back(core::now_unix_ms());
}

void ResponseCapture::finish(std::optional<boost::json::value> final_answer) {
  if (finished_) return;
  // Set before the capture is moved out, so the destructor's own call to finish cannot store the
  // emptied capture again.
  finished_ = true;
  capture_.final_answer = std::move(final_answer);
  if (sink_) sink_->store(std::move(capture_));
}

}  // namespace qv::gateway
