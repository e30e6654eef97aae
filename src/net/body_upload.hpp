#pragma once

// A streamed request body as both HTTP clients send it: the transport takes the
// current piece in the sizes it asks for, and only then is the next piece pulled
// from the caller's source, on the exchange's strand.

#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <string>

#include "net/http_client.hpp"

namespace qv::net {

struct BodyUpload {
  std::string piece;       // what the transport is taking
  std::size_t offset = 0;  // how much of it was taken
  bool pulling = false;    // a piece is being asked for
  bool ended = false;      // the source said the body is complete

  // Copies up to `length` bytes of what is left of the piece to `out`: the count.
  std::size_t take(void* out, std::size_t length);
  // Keeps one pull's outcome: the next piece, or the end on an empty one. A
  // source that threw or failed gives the error that ends the exchange.
  std::optional<HttpError> keep(std::exception_ptr failure, std::expected<std::string, std::string> pulled);
};

}  // namespace qv::net
