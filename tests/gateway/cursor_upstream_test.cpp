/*
 * Checks two steps that decide where a Cursor agent request may go: picking the agent address out
 * of the server's configuration answer, and deciding whether an address may be used. Both are
 * called directly with tables of inputs, so no gateway is started and no connection is made. The
 * address check returns either success or one of two messages, which separate text that is no
 * address from an address that is refused.
 */
#include "gateway/cursor_upstream.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "gateway/messages.hpp"

namespace qv::gateway {
namespace {

TEST(CursorUpstream, AgentAddressesThatMayReceiveTheToken) {
  struct Case {
    const char* address;
    bool test_mode;
    const char* failure;  // nullptr: allowed
  };
  const Case cases[] = {
      {"https://agent.cursor.sh", false, nullptr},
      {"https://cursor.sh:8443/", false, nullptr},
      {"https://api2.cursor.sh/base/", false, nullptr},
      {"https://evilcursor.sh", false, msg::kCursorAgentAddressUntrusted},
      {"https://cursor.sh.example.com", false, msg::kCursorAgentAddressUntrusted},
      {"https://agent.cursor.sh/?region=us", false, msg::kCursorAgentAddressUntrusted},
      {"https://user@agent.cursor.sh", false, msg::kCursorAgentAddressUntrusted},
      {"https://user:pw@agent.cursor.sh", false, msg::kCursorAgentAddressUntrusted},
      {"https://agent.cursor.sh/#top", false, msg::kCursorAgentAddressUntrusted},
      {"http://agent.cursor.sh", false, msg::kCursorAgentAddressUntrusted},
      {"http://127.0.0.1:5000", false, msg::kCursorAgentAddressUntrusted},
      {"http://127.0.0.1:5000", true, nullptr},
      {"http://127.0.0.1:5000/?q", true, msg::kCursorAgentAddressUntrusted},
      {"http://agent.cursor.sh", true, msg::kCursorAgentAddressUntrusted},
      {"https://127.0.0.1:5000", true, msg::kCursorAgentAddressUntrusted},
      {"http://localhost:5000", true, msg::kCursorAgentAddressUntrusted},
      {"not an address", false, msg::kCursorAgentAddressInvalid},
      {"", true, msg::kCursorAgentAddressInvalid},
  };
  for (const Case& c : cases) {
    // The mode is part of the trace because the same loopback address appears twice with opposite
    // results.
    SCOPED_TRACE(std::string(c.address) + (c.test_mode ? " (test mode)" : ""));
    auto checked = check_cursor_agent_address(c.address, c.test_mode);
    if (c.failure == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.failure);
    }
  }
}

TEST(CursorUpstream, TheAgentAddressOfTheServerConfiguration) {
  struct Case {
    const char* answer;
    std::optional<std::string> address;
  };
  // agentUrl comes first when it is a string. With the number 7 there, the lookup moves on to
  // agentnUrl, and a configuration that is not an object yields no address.
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"agentUrlConfig":{"agentUrl":"https://a.cursor.sh","agentnUrl":"https://b.cursor.sh"}})", "https://a.cursor.sh"},
      {R"({"agentUrlConfig":{"agentUrl":7,"agentnUrl":"https://b.cursor.sh"}})", "https://b.cursor.sh"},
      {R"({"agentUrlConfig":"https://a.cursor.sh"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(cursor_agent_address_of(*core::parse_json(c.answer)), c.address);
  }
}

}  // namespace
}  // namespace qv::gateway
