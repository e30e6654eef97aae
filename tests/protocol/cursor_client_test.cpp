/*
 * Checks the three protobuf fields of cursor_client_info under several TMPDIR values, then
 * restores the variable.
 */
#include "protocol/cursor_client.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "protocol/cursor_protobuf.hpp"

namespace qv::protocol {
namespace {

TEST(CursorClient, TheClientInfoNamesThisSystemAndItsTemporaryFolder) {
  const char* saved = std::getenv("TMPDIR");
  // Copied before the loop because changing the environment may invalidate the pointer from
  // getenv; afterwards saved is tested for null only.
  const std::string previous = saved ? saved : "";
  // An unset TMPDIR falls back to /tmp, and the byte 0xFF, invalid in UTF-8, comes out as U+FFFD.
  for (const auto& [tmpdir, expected] : {std::pair<std::string, std::string>{"/var/tmp/qv", "/var/tmp/qv"},
                                         {"", "/tmp"},
                                         {"/tmp/bad\xff", "/tmp/bad\xEF\xBF\xBD"}}) {
    if (tmpdir.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", tmpdir.c_str(), 1);
    auto fields = pb_parse_fields(cursor_client_info()).value();
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].number, 1u);
    EXPECT_EQ(fields[0].payload, "linux");
    EXPECT_EQ(fields[1].number, 2u);
    EXPECT_EQ(fields[1].payload, expected);
    EXPECT_EQ(fields[2].number, 10u);
    EXPECT_EQ(fields[2].payload, "UTC");
  }
  if (saved) ::setenv("TMPDIR", previous.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace qv::protocol
