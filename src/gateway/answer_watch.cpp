/*
 * Tells event streams from plain answers by content type, and ends a watch by dropping its text
 * and parser state.
 */
#include "gateway/answer_watch.hpp"

namespace qv::gateway {

bool is_event_stream_answer(const HeaderList& headers) {
  const std::string* type = headers.find("content-type");
  return type != nullptr && is_header_text(*type) && type->find("text/event-stream") != std::string::npos;
}

void AnswerWatch::stop() {
  over_ = true;
  body_ = std::string();
  parser_ = protocol::SseParser();
}

}  // namespace qv::gateway
