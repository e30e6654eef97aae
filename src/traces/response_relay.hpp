#pragma once

// The client side of a traced request: the gateway passes every chunk of the
// body it sends to the client through a ResponseRelay, which records into the
// request's ClientEvidence what the client received (at most 32 MiB), whether
// that was a complete answer, and whether the body ended, and feeds the tool-wait
// tracker. The relay never changes, delays or drops a chunk; recording problems
// only leave flags unset. However the relay ends (normal end, upstream error,
// client gone), its destruction stores the request's records.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "traces/response_capture.hpp"

namespace qv::traces {

class ResponseRelay {
 public:
  // `exact_length`: the client body's content length when the response declared one.
  ResponseRelay(std::shared_ptr<ClientEvidence> evidence, std::optional<std::uint64_t> exact_length);
  ResponseRelay(const ResponseRelay&) = delete;
  ResponseRelay& operator=(const ResponseRelay&) = delete;
  // Ends the relay (finish_client_relay) when end() was not reached.
  ~ResponseRelay();

  // Called with each chunk right before it is sent to the client.
  void observe(std::string_view chunk);
  // The body reached its normal end; stores the request's records when ready.
  TraceDelivery end();
  // The inner body failed or the client went away: ends without marking the body ended.
  TraceDelivery abandon();

 private:
  std::shared_ptr<ClientEvidence> evidence_;
  std::optional<std::uint64_t> exact_length_;
  bool done_ = false;
};

// Whether a body so far looks like a server-sent event stream.
bool looks_like_event_stream(std::string_view body);

}  // namespace qv::traces
