#pragma once

// Whether a saved connection works, told by one tiny real request in the
// connection's own upstream protocol (or, without a model, by its model list),
// classified into a status and a reason the page can show. The connection is
// never changed. Its key goes to the address the user typed: no redirect is
// followed, TLS verification stays on and no request header is ever logged.
// A model the service reports as retired is remembered, and one that answered
// completely is cleared, through the catalog's retired-model records.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/settings.hpp"
#include "net/awaitable.hpp"
#include "net/http_client.hpp"

namespace qv::clients {

struct ConnectionTestLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(8)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  // A longer answer counts as one that is not JSON.
  std::size_t body_cap = 2 * 1024 * 1024;
};

// The model a test asks for: the given one, else the connection's Codex model,
// else its Claude "sonnet" role; none sends the model-list request.
std::optional<std::string> connection_test_model(const core::Provider& connection,
                                                 const std::optional<std::string>& given);

// Letters, digits and "-._~" stay; every other byte becomes "%" and two uppercase hex digits.
std::string percent_encode_model(std::string_view model);

// The one request of a test, for the protocol the connection speaks with the model.
net::HttpRequest connection_test_request(std::string_view protocol, std::string_view base_url,
                                         const std::optional<std::string>& model, std::string_view token);

struct ConnectionVerdict {
  std::string status;                         // "valid", "reachable", "model-error", ...
  std::optional<std::string> failure_reason;  // null when the status says it all
};

// The verdict on an HTTP answer; `body` is null when the answer was no JSON.
ConnectionVerdict classify_connection_answer(int status, const boost::json::value* body, bool with_model);

// The verdict when no HTTP answer arrived.
ConnectionVerdict classify_transport_failure(net::HttpErrorKind kind);

// The ConnectionTestResult object, or the message of a failed retired-model record.
net::Awaitable<std::expected<boost::json::object, std::string>> run_connection_test(
    std::filesystem::path data_folder, core::Provider connection, std::optional<std::string> model,
    ConnectionTestLimits limits = {});

}  // namespace qv::clients
