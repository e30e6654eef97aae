#pragma once

// One GET of the update road with its redirects followed here rather than by
// curl, so that every address is checked by the update rules before anything is
// sent to it: a redirect to a plain http host is refused without a request.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "maintenance/update_source.hpp"
#include "net/awaitable.hpp"
#include "net/http_client.hpp"

namespace qv::maintenance {

inline constexpr int kMaxUpdateRedirects = 5;

// An answer whose head arrived from an address that passed the rules. The client
// lives as long as the answer, whose body is read through it.
struct UpdateAnswer {
  std::unique_ptr<net::HttpClient> client;
  net::HttpResponse response;
  std::string final_address;
};

// Why no answer came: the transport failed (connection, time-out, too many
// redirects), or an address on the way broke the rules (its message).
struct UpdateTransferFailure {
  bool refused_address = false;
  std::string message;  // the refusal, or the client's own text for diagnostics
};

// GETs `address` (already validated). `options` must not follow redirects; when
// `deadline` is set the whole exchange, redirects included, must end before it.
net::Awaitable<std::expected<UpdateAnswer, UpdateTransferFailure>> get_update_resource(
    std::string address, net::HttpClientOptions options, UpdateSource source,
    std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace qv::maintenance
