/*
 * Fetches one update resource, following redirects itself in a loop of single requests. Each
 * Location is resolved against the address that sent it and passed through validate_update_url
 * before it becomes the next address. The first response that is not a followable redirect ends
 * the loop and goes to the caller together with its client.
 */
#include "maintenance/update_transfer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "maintenance/messages.hpp"

namespace qv::maintenance {
namespace {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location of a redirect read against the address that gave it.
std::optional<std::string> redirect_target(const std::string& from, std::string_view location) {
  // A relative Location is allowed: "c.json" sent by /a/b.json leads to /a/c.json. The fragment is
  // dropped because it is no part of an HTTP request.
  auto base = boost::urls::parse_uri(from);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) return std::nullopt;
  boost::urls::url target;
  if (!boost::urls::resolve(*base, *reference, target)) return std::nullopt;
  target.remove_fragment();
  return std::string(target.buffer());
}

}  // namespace

net::Awaitable<std::expected<UpdateAnswer, UpdateTransferFailure>> get_update_resource(
    std::string address, net::HttpClientOptions options, UpdateSource source,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Overrides the caller's setting, since a client that followed redirects itself would bypass the
  // address check.
  options.follow_redirects = false;
  auto executor = co_await boost::asio::this_coro::executor;
  for (int hop = 0;; ++hop) {
    if (deadline) {
      const auto left = duration_cast<milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left <= milliseconds(0)) co_return std::unexpected(UpdateTransferFailure{false, "time limit reached"});
      // Each hop gets only what remains: if 12 of 30 seconds are spent, the next request has 18.
      options.total_timeout = left;
    }
    auto client = std::make_unique<net::HttpClient>(executor, options);
    net::HttpRequest request;
    request.url = address;
    auto sending = client->send(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(UpdateTransferFailure{false, sent.error().detail});
    const auto location = sent->head().header("location");
    // Error statuses, and a redirect without a Location, are returned as answers too, so the
    // caller must look at the status.
    if (!is_redirect(sent->status()) || !location) {
      co_return UpdateAnswer{std::move(client), std::move(*sent), std::move(address)};
    }
    // Hops count from 0, so with a limit of 5 a sixth request is still sent, but a redirect in its
    // answer fails.
    if (hop == kMaxUpdateRedirects) co_return std::unexpected(UpdateTransferFailure{false, "too many redirects"});
    auto target = redirect_target(address, *location);
    if (!target) co_return std::unexpected(UpdateTransferFailure{true, msg::kUpdateUrlInvalid});
    auto checked = validate_update_url(*target, source);
    if (!checked) co_return std::unexpected(UpdateTransferFailure{true, checked.error()});
    address = std::string(checked->buffer());
  }
}

}  // namespace qv::maintenance
