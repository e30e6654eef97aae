/*
 * Turns a zstd-compressed request body into plain bytes before the rest of the gateway reads it.
 * decode_request_body settles the encoding from the headers, reads the compressed body under its
 * own cap and passes it to decode_zstd_capped, then puts the result in the request as a buffered
 * body. Refusals travel back as a status and message for the caller to answer with.
 */
#include "gateway/body_decoding.hpp"

#include <memory>

#include <zstd.h>
#include <zstd_errors.h>

#include "gateway/messages.hpp"
#include "platform/text.hpp"

namespace qv::gateway {

namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

}  // namespace

std::expected<std::string, BodyRefusal> decode_zstd_capped(std::string_view compressed, std::size_t cap) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> context(ZSTD_createDCtx());
  if (!context) return std::unexpected(BodyRefusal{400, msg::kInvalidZstdBody});
  // A frame may ask for a window far larger than any body we accept; the decoder
  // would reserve it before writing a byte.
  ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kDecodedWindowLog);
  // One byte over the cap is enough to prove an overflow: with a cap of 10, output of exactly 10
  // bytes passes and the 11th refuses the body.
  const std::size_t limit = cap + 1;
  std::string out;
  ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
  std::size_t last = 1;  // non-zero: a frame is unfinished
  std::string block(ZSTD_DStreamOutSize(), '\0');
  // ZSTD_decompressStream gives 0 once a frame is complete and flushed, so the loop ends only with
  // the input used up and no frame open. Because last starts at 1, empty input still enters the
  // loop and is refused as unfinished.
  while (input.pos < input.size || last != 0) {
    // Room is at least 1, as reaching the limit returns below; an output of 0 bytes therefore
    // means the decoder had nothing to give.
    std::size_t room = std::min(block.size(), limit - out.size());
    ZSTD_outBuffer output{block.data(), room, 0};
    last = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(last) && ZSTD_getErrorCode(last) == ZSTD_error_frameParameter_windowTooLarge) {
      return std::unexpected(BodyRefusal{400, msg::kDecodedTooLarge});
    }
    if (ZSTD_isError(last)) return std::unexpected(BodyRefusal{400, msg::kInvalidZstdBody});
    out.append(block.data(), output.pos);
    if (out.size() >= limit) return std::unexpected(BodyRefusal{400, msg::kDecodedTooLarge});
    // No progress with all input consumed: the stream ends inside a frame.
    if (output.pos == 0 && input.pos == input.size && last != 0) {
      return std::unexpected(BodyRefusal{400, msg::kInvalidZstdBody});
    }
  }
  return out;
}

net::Awaitable<std::expected<GatewayRequest, BodyRefusal>> decode_request_body(GatewayRequest request) {
  if (!request.headers.contains("content-encoding")) co_return request;
  // Two encodings would leave it open which one the body is in.
  std::size_t encodings = 0;
  for (const auto& [name, value] : request.headers.entries()) {
    if (platform::iequals_ascii(name, "content-encoding")) ++encodings;
  }
  if (encodings > 1) co_return std::unexpected(BodyRefusal{415, msg::kUnsupportedEncoding});
  std::string encoding = platform::lower_ascii(platform::trim_space(header_text(request.headers, "content-encoding")));
  if (encoding == "identity") co_return request;
  if (encoding != "zstd") co_return std::unexpected(BodyRefusal{415, msg::kUnsupportedEncoding});
  if (!request.body) co_return std::unexpected(BodyRefusal{400, msg::kInvalidZstdBody});
  auto bytes = co_await request.body->read_all(kRequestBodyCap);
  if (!bytes) {
    BodyReadRefusal refusal = body_read_refusal(bytes.error());
    co_return std::unexpected(BodyRefusal{refusal.status, refusal.message});
  }
  auto decoded = decode_zstd_capped(*bytes, kDecodedBodyCap);
  if (!decoded) co_return std::unexpected(decoded.error());
  // Both headers describe the compressed bytes. Left in place, they would announce an encoding and
  // a length the new body no longer has.
  request.headers.erase("content-encoding");
  request.headers.erase("content-length");
  request.body = std::make_shared<BufferedRequestBody>(std::move(*decoded));
  co_return request;
}


}  // namespace qv::gateway
