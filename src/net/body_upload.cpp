/*
 * Hands a body piece to the transport in portions and replaces it once the next pull succeeds; an
 * empty pull marks the end.
 */
#include "net/body_upload.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/messages.hpp"

namespace qv::net {

std::size_t BodyUpload::take(void* out, std::size_t length) {
  // Zero means the piece is used up, not that the body is over; ended tells that.
  if (offset >= piece.size()) return 0;
  const std::size_t count = std::min(length, piece.size() - offset);
  std::memcpy(out, piece.data() + offset, count);
  offset += count;
  return count;
}

std::optional<HttpError> BodyUpload::keep(std::exception_ptr failure, std::expected<std::string, std::string> pulled) {
  if (failure) return HttpError{HttpErrorKind::other, msg::kRequestBodyUnreadable};
  if (!pulled) return HttpError{HttpErrorKind::other, std::move(pulled.error())};
  if (pulled->empty()) {
    ended = true;
  } else {
    piece = std::move(*pulled);
    offset = 0;
  }
  return std::nullopt;
}

}  // namespace qv::net
