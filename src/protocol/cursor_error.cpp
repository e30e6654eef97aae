/*
 * Builds the client's error document out of a failure the service reported. cursor_connect_error
 * finds the object that holds the error, prefers text from its details over its plain message, and
 * derives the HTTP status from its code. Absent members read as empty text, so each step has a
 * fallback and the message ends up with some wording.
 */
#include "protocol/cursor_error.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "core/json_access.hpp"
#include "core/utf8.hpp"

namespace qv::protocol {

namespace json = boost::json;
using core::json_str;

namespace {

constexpr std::string_view kMessagePrefix = "Cursor：";
constexpr std::string_view kDefaultType = "upstream_error";
constexpr std::size_t kMessageChars = 1000;

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 5> kStatusByCode{{
    {"permission_denied", 403},
    {"unauthenticated", 401},
    {"resource_exhausted", 429},
    {"invalid_argument", 400},
    {"unavailable", 503},
}};

// A listed code wins over the answer's own status. Otherwise 404 stays 404, while the 200 of an
// end-of-stream error becomes 502.
std::uint16_t mapped_status(std::string_view code, std::uint16_t status) {
  for (auto [known, mapped] : kStatusByCode) {
    if (code == known) return mapped;
  }
  return status >= 400 ? status : 502;
}

// "title: detail" of the last detail that has either; empty when none has.
std::string detail_text(const json::value& error) {
  std::string text;
  const json::array* details = core::as_array(core::member(error, "details"));
  if (details == nullptr) return text;
  for (const json::value& detail : *details) {
    const json::value& debug = core::value_or_null(core::at_path(detail, {"debug", "details"}));
    std::string joined;
    for (const std::string& part : {json_str(debug, "title"), json_str(debug, "detail")}) {
      if (part.empty()) continue;
      if (!joined.empty()) joined += ": ";
      joined += part;
    }
    // A detail without text leaves an earlier one standing.
    if (!joined.empty()) text = std::move(joined);
  }
  return text;
}

}  // namespace

json::value cursor_connect_error(std::uint16_t status, const json::value& document) {
  const json::value* inner = core::member(document, "error");
  // An "error" member that is not an object is passed over, and the outer document is read
  // instead.
  const json::value& error = inner != nullptr && inner->is_object() ? *inner : document;
  std::string code = json_str(error, "code");
  std::string message = json_str(error, "message");
  if (std::string details = detail_text(error); !details.empty()) message = std::move(details);
  // A bare "Error" tells the client nothing, so the code replaces it. If the code is empty too,
  // the status line below fills in, such as "HTTP 502".
  if (message.empty() || message == "Error") message = code;
  std::uint16_t mapped = mapped_status(code, status);
  if (message.empty()) message = "HTTP " + std::to_string(mapped);
  std::string shown(kMessagePrefix);
  // The limit covers the message alone; the prefix comes on top.
  shown += core::utf8_prefix(message, kMessageChars);
  return json::object{{"_cursor_status", mapped},
                      {"error", json::object{{"message", std::move(shown)},
                                             {"type", code.empty() ? kDefaultType : std::string_view(code)}}}};
}

}  // namespace qv::protocol
