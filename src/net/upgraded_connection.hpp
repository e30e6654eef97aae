#pragma once

// A client connection whose HTTP upgrade request the server hands to a handler
// instead of answering it: the stream, the bytes already read past the request
// head, and the request itself, so that a WebSocket library can complete the
// handshake on it.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace qv::net {

struct UpgradedConnection {
  explicit UpgradedConnection(boost::beast::tcp_stream stream) : stream(std::move(stream)) {}
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::empty_body> request;
};

}  // namespace qv::net
