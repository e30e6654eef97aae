#pragma once

// The coroutine type of the program's network code. Only the declaration of
// `awaitable` is pulled in, so folders above net can declare coroutine
// functions without including the rest of Asio.

#include <boost/asio/awaitable.hpp>

namespace qv::net {

template <typename T>
using Awaitable = boost::asio::awaitable<T>;

}  // namespace qv::net
