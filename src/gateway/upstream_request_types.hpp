#pragma once

// Plain records of what the upstream stages work on, kept free of any HTTP
// library type so that the rules they follow are pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/sha256.hpp"
#include "gateway/http_message.hpp"

namespace qv::gateway {

// The upstream stages work on the gateway's one header list.
using UpstreamHeaderList = HeaderList;

// A request head as the gateway received it: method, origin-form target
// (path and query) and headers in arrival order.
struct RequestHead {
  std::string method;
  std::string target;
  UpstreamHeaderList headers;

  std::string_view path() const;
  // The text after the first "?", empty when there is none.
  std::string_view query() const;
};

// A connection as settings.json stores it (an element of "connections"), with the
// two runtime flags that are never stored: `official` (the client's own official
// service, whose credentials pass through) and `oauth` (the ChatGPT backend's Codex
// endpoints with an OAuth token).
struct UpstreamConnection {
  boost::json::object settings;
  bool official = false;
  bool oauth = false;

  // The text at `key`, "" when absent or not a text.
  std::string text(std::string_view key) const;
  std::string id() const { return text("id"); }
  std::string base_url() const { return text("baseUrl"); }
  std::string bearer_token() const { return text("bearerToken"); }
  std::string account_id() const { return text("subscriptionAccountId"); }
  bool is_subscription() const { return !account_id().empty(); }
};

using core::sha256_hex;

// The first value of `name` that is header text; nullopt when absent or not text.
std::optional<std::string> header_text_value(const UpstreamHeaderList& headers, std::string_view name);

}  // namespace qv::gateway
