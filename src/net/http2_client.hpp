#pragma once

// HTTP/2 exchanges whose request body goes on flowing after the answer ended:
// a bidirectional stream where the server may close its side (END_STREAM)
// while the client still sends. libcurl reports an answer's end only with the
// end of the whole transfer, upload included, so such an answer would look
// unfinished for as long as the client keeps its side open. Here one stream is
// framed by nghttp2 on a connection of its own, and the answer's END_STREAM is
// the end of the body, whatever the upload does.
//
// The answer reads like any other: an HttpResponse, its body chunk by chunk,
// with flow control as back-pressure (a reader that does not read stops the
// server's stream window from opening).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "net/http_client.hpp"

namespace qv::net {

struct Http2Options {
  // Longest time from the start to the answer's end; 0: no limit.
  std::chrono::milliseconds total_timeout{0};
};

namespace detail {
class Http2Exchange;
const HttpHead& http2_head(const Http2Exchange& exchange);
boost::asio::awaitable<std::expected<std::string, HttpError>> http2_read(std::shared_ptr<Http2Exchange> exchange);
void http2_cancel(const std::shared_ptr<Http2Exchange>& exchange);
}  // namespace detail

// https addresses negotiate h2 by ALPN (TLS with peer and host name
// verification, and SNI); plain http addresses speak HTTP/2 from the first
// byte (prior knowledge). No proxy is used. Redirects are answers.
class Http2Client {
 public:
  Http2Client(boost::asio::any_io_executor executor, Http2Options options);

  // Sends the request (its body from `body_source`, or `body`) and completes
  // as soon as the answer head has arrived. Any status is a response; only
  // transport failures are errors.
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request);

 private:
  boost::asio::any_io_executor executor_;
  Http2Options options_;
};

}  // namespace qv::net
