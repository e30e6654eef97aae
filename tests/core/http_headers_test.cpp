/*
 * Pins which header names and query parameter names count as carrying secrets. One table puts each
 * header name through three separate predicates, so their answers stand side by side, and another
 * test holds the shared list of credential names to the wider check. Query names have their own
 * predicate and table, where percent escapes matter.
 */
#include "core/http_headers.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace qv::core {
namespace {

struct HeaderCase {
  std::string_view name;
  bool named_credential;  // stripped before the gateway sends its own credentials
  bool credential;        // kept out of logs and traces
  bool hop_by_hop;
};

TEST(HttpHeaders, EachHeaderIsJudgedTheSameWayEverywhere) {
  // Rows mix upper and lower case because the match ignores it. Every named credential here is
  // also a credential, but not the reverse; proxy-authorization alone answers yes to all three.
  // authorization-hint shows that beginning with a credential's name is not enough.
  const HeaderCase cases[] = {
      {"Authorization", true, true, false},
      {"proxy-authorization", true, true, true},
      {"X-Api-Key", true, true, false},
      {"x-goog-api-key", true, true, false},
      {"Cookie", true, true, false},
      {"set-cookie", true, true, false},
      {"chatgpt-account-id", false, true, false},
      {"x-session-token", false, true, false},
      {"X-Client-Secret", false, true, false},
      {"x-apikey", false, true, false},
      {"x-custom-api-key", false, true, false},
      {"db-password", false, true, false},
      {"x-ratelimit-remaining-tokens", false, true, false},
      {"Connection", false, false, true},
      {"keep-alive", false, false, true},
      {"proxy-authenticate", false, false, true},
      {"Proxy-Connection", false, false, true},
      {"TE", false, false, true},
      {"trailer", false, false, true},
      {"Transfer-Encoding", false, false, true},
      {"upgrade", false, false, true},
      {"content-type", false, false, false},
      {"content-length", false, false, false},
      {"host", false, false, false},
      {"x-request-id", false, false, false},
      {"authorization-hint", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_named_credential_header(c.name), c.named_credential) << c.name;
    EXPECT_EQ(is_credential_header(c.name), c.credential) << c.name;
    EXPECT_EQ(is_hop_by_hop_header(c.name), c.hop_by_hop) << c.name;
  }
}

TEST(HttpHeaders, EveryNamedCredentialIsKeptOutOfRecords) {
  // Reads the list itself, so a name added there but missed by is_credential_header fails without
  // a new row.
  for (std::string_view name : kCredentialHeaders) EXPECT_TRUE(is_credential_header(name)) << name;
  EXPECT_TRUE(is_credential_header(kAccountIdHeader));
}

TEST(HttpHeaders, QueryNamesCarryingSecretsAreFoundAsWrittenAndDecoded) {
  // %6bey is secret only once decoded to key, while x%aauth is secret only as written, since
  // decoding takes %aa as one byte and breaks up auth. codex and signal merely begin with code and
  // sig, so they do not count.
  struct Case {
    std::string_view name;
    bool secret;
  } cases[] = {
      {"key", true},         {"api_key", true},    {"Access_Token", true}, {"client_secret", true},
      {"password", true},    {"passwd", true},     {"pwd", true},          {"sig", true},
      {"code", true},        {"signature", true},  {"auth", true},         {"x-credential", true},
      {"%6bey", true},       {"to%6Ben", true},    {"x%aauth", true},      {"api+key", true},
      {"alt", false},        {"api-version", false}, {"codex", false},     {"signal", false},
      {"pw", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_credential_query_name(c.name), c.secret) << c.name;
}

}  // namespace
}  // namespace qv::core
