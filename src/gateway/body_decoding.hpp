#pragma once

// Request bodies may arrive zstd-compressed. Decoding is capped so that a small
// body that expands enormously costs at most 16 MiB plus one byte.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "gateway/http_message.hpp"
#include "protocol/compaction_requests.hpp"

namespace qv::gateway {

inline constexpr std::size_t kDecodedBodyCap = 16 * 1024 * 1024;
// The largest zstd window a body may use: 2^24 bytes, the decoded cap.
inline constexpr int kDecodedWindowLog = 24;

struct BodyRefusal {
  unsigned status = 400;
  std::string message;
};

// The request unchanged (no or "identity" encoding, body unread), the request with
// its decoded body (zstd), or a refusal to answer in the client's protocol.
net::Awaitable<std::expected<GatewayRequest, BodyRefusal>> decode_request_body(GatewayRequest request);

// Decodes one or more zstd frames, never producing more than `cap` + 1 bytes.
std::expected<std::string, BodyRefusal> decode_zstd_capped(std::string_view compressed, std::size_t cap);

using protocol::is_compaction_prompt;

}  // namespace qv::gateway
