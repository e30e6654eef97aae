/*
 * Passes upstream error documents to cursor_connect_error and compares the JSON it produces,
 * string for string. A case pairs the status of the answer with the document, and the expected
 * text fixes the status to report, the message and the type together.
 */
#include "protocol/cursor_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"

namespace qv::protocol {
namespace {

// Repeats whole UTF-8 sequences, so the long cases count characters and not bytes: 1,000 times 错
// is 3,000 bytes, and 1,000 times 😀 is 4,000.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t index = 0; index < times; ++index) out += piece;
  return out;
}

// A recognised code decides the status by itself: resource_exhausted turns 200 into 429, and
// invalid_argument turns 500 into 400. With another code or none, an error status such as 404 is
// kept, while 200 and 302 become 502, so that a failure is not reported as a success or a
// redirect.
TEST(CursorConnectError, CursorFailuresBecomeOneErrorDocument) {
  struct Case {
    std::string_view name;
    std::uint16_t status;
    std::string document;
    std::string expected;
  };
  // Detail text goes before the message, and a title is put in front as T2: D2; later details
  // without text do not displace it. Failing both, the code serves as message, also when the
  // message is just Error. The last resort is HTTP with the reported status, so an empty document
  // under 200 reads HTTP 502.
  const Case cases[] = {
      {"end of stream, rate limited", 200, R"({"error":{"code":"resource_exhausted","message":"Too many"}})",
       R"({"_cursor_status":429,"error":{"message":"Cursor：Too many","type":"resource_exhausted"}})"},
      {"end of stream, unknown code", 200, R"({"error":{"code":"internal","message":"boom"}})",
       R"({"_cursor_status":502,"error":{"message":"Cursor：boom","type":"internal"}})"},
      {"answer status kept for an unknown code", 404, R"({"code":"not_found","message":"no"})",
       R"({"_cursor_status":404,"error":{"message":"Cursor：no","type":"not_found"}})"},
      {"a bare Error gives the code", 500, R"({"code":"unavailable","message":"Error"})",
       R"({"_cursor_status":503,"error":{"message":"Cursor：unavailable","type":"unavailable"}})"},
      {"signed out", 401, R"({"code":"unauthenticated"})",
       R"({"_cursor_status":401,"error":{"message":"Cursor：unauthenticated","type":"unauthenticated"}})"},
      {"permission denied", 400, R"({"error":{"code":"permission_denied","message":"m"}})",
       R"({"_cursor_status":403,"error":{"message":"Cursor：m","type":"permission_denied"}})"},
      {"invalid argument", 500, R"({"code":"invalid_argument","message":"m"})",
       R"({"_cursor_status":400,"error":{"message":"Cursor：m","type":"invalid_argument"}})"},
      {"a detail alone", 400,
       R"({"message":"outer","details":[{"debug":{"details":{"detail":"only the detail"}}}]})",
       R"({"_cursor_status":400,"error":{"message":"Cursor：only the detail","type":"upstream_error"}})"},
      {"the last detail with text wins", 429,
       R"({"details":[{"debug":{"details":{"title":"T1","detail":"D1"}}},{"debug":{"details":{"title":"T2","detail":"D2"}}},{"debug":{}},{"debug":{"details":{"title":""}}}]})",
       R"({"_cursor_status":429,"error":{"message":"Cursor：T2: D2","type":"upstream_error"}})"},
      {"nothing at all", 200, R"({})",
       R"({"_cursor_status":502,"error":{"message":"Cursor：HTTP 502","type":"upstream_error"}})"},
      {"a redirect", 302, R"({"message":"moved"})",
       R"({"_cursor_status":502,"error":{"message":"Cursor：moved","type":"upstream_error"}})"},
      {"not an object", 500, R"("text")",
       R"({"_cursor_status":500,"error":{"message":"Cursor：HTTP 500","type":"upstream_error"}})"},
      {"an error that is no object reads the document", 503, R"({"error":"x","code":"unavailable","message":"down"})",
       R"({"_cursor_status":503,"error":{"message":"Cursor：down","type":"unavailable"}})"},
      {"members of the wrong kind", 500, R"({"error":{"code":7,"message":["m"],"details":{"debug":1}}})",
       R"({"_cursor_status":500,"error":{"message":"Cursor：HTTP 500","type":"upstream_error"}})"},
      {"1,500 CJK characters cut to 1,000", 500, R"({"message":")" + repeated("错", 1500) + R"("})",
       R"({"_cursor_status":500,"error":{"message":"Cursor：)" + repeated("错", 1000) +
           R"(","type":"upstream_error"}})"},
      {"characters of four bytes", 500, R"({"message":")" + repeated("😀", 1001) + R"("})",
       R"({"_cursor_status":500,"error":{"message":"Cursor：)" + repeated("😀", 1000) +
           R"(","type":"upstream_error"}})"},
  };
  // In the two long cases the limit of 1,000 characters applies to the message alone; the prefix
  // comes on top.
  for (const Case& c : cases) {
    auto document = core::parse_json(c.document);
    ASSERT_TRUE(document.has_value()) << c.name;
    EXPECT_EQ(core::write_json(cursor_connect_error(c.status, *document)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qv::protocol
