/*
 * Checks which credentials and headers a gateway sends to an upstream in place of the client's.
 * Small connections are built from JSON settings and two flags, then passed with a fixed client
 * header list to the functions under test, and the resulting headers are looked up by name. The
 * outcome depends on the kind of connection: one with its own key, an official one that passes on
 * the client's login, or a subscription that acts for an account. Saved keys of other connections
 * are passed in separately, so that a client's login can be told apart from a key borrowed from
 * another connection.
 */
#include "gateway/upstream_credentials.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/text.hpp"

namespace qv::gateway {
namespace {

using protocol::Protocol;

namespace json = boost::json;

// The settings text must hold a JSON object; as_object() throws for anything else.
UpstreamConnection connection_of(std::string_view settings_json, bool official = false, bool oauth = false) {
  return UpstreamConnection{json::parse(settings_json).as_object(), official, oauth};
}

// Returns each value under the name, whatever its letter case. An empty result therefore means
// that the header is absent, and comparing with a list of one value also fails on a duplicate.
std::vector<std::string> values_of(const UpstreamHeaderList& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& field : headers) {
    if (platform::iequals_ascii(field.name, name)) out.push_back(field.value);
  }
  return out;
}

using Values = std::vector<std::string>;

// A client value of "Bearer " plus one of these counts as borrowed from a saved connection.
const std::vector<std::string> kSavedKeys{"sk-saved-1", "sk-saved-2"};

// The host is compared without regard to case and either scheme will do, but a subdomain does not
// match. A base that is no URL gives false rather than an error.
TEST(ChatgptUpstream, NeedsBothFlagsAndTheExactHost) {
  EXPECT_TRUE(is_chatgpt_upstream(connection_of(R"({"baseUrl":"https://chatgpt.com/backend-api"})", true, true)));
  EXPECT_TRUE(is_chatgpt_upstream(connection_of(R"({"baseUrl":"http://ChatGPT.com"})", true, true)));
  EXPECT_FALSE(is_chatgpt_upstream(connection_of(R"({"baseUrl":"https://chatgpt.com/backend-api"})", true, false)));
  EXPECT_FALSE(is_chatgpt_upstream(connection_of(R"({"baseUrl":"https://chatgpt.com/backend-api"})", false, true)));
  EXPECT_FALSE(is_chatgpt_upstream(connection_of(R"({"baseUrl":"https://x.chatgpt.com/"})", true, true)));
  EXPECT_FALSE(is_chatgpt_upstream(connection_of(R"({"baseUrl":"not a url"})", true, true)));
  auto chatgpt = connection_of(R"({"baseUrl":"https://chatgpt.com/backend-api"})", true, true);
  // The name is matched as a whole without regard to case, so "x-version" is a different header.
  EXPECT_TRUE(is_chatgpt_version_header(chatgpt, "Version"));
  EXPECT_FALSE(is_chatgpt_version_header(chatgpt, "x-version"));
}

// On the ChatGPT host a borrowed key is replaced by the connection's own key, or dropped if there
// is none, while a real login passes through even when the connection has a key.
TEST(ChatgptAuthorization, BorrowedSavedKeyNeverReachesTheChatgptBackend) {
  auto own_key = connection_of(R"({"baseUrl":"https://chatgpt.com/backend-api","bearerToken":"sk-own"})", true, true);
  auto no_key = connection_of(R"({"baseUrl":"https://chatgpt.com/backend-api"})", true, true);
  auto other_host = connection_of(R"({"baseUrl":"https://api.example/v1","bearerToken":"sk-own"})", true, false);
  auto api_key = connection_of(R"({"baseUrl":"https://api.example/v1","bearerToken":"sk-own"})");
  auto nothing = connection_of(R"({"baseUrl":"https://api.example/v1"})");
  std::optional<std::string> borrowed = "Bearer sk-saved-2";
  std::optional<std::string> login = "Bearer eyJ-real-login";
  std::optional<std::string> lower_case = "bearer sk-saved-2";

  EXPECT_EQ(chatgpt_authorization_header(own_key, borrowed, kSavedKeys), "Bearer sk-own");
  EXPECT_EQ(chatgpt_authorization_header(no_key, borrowed, kSavedKeys), std::nullopt);
  EXPECT_EQ(chatgpt_authorization_header(own_key, login, kSavedKeys), login);
  // Another letter case is no borrowed key: it is the client's own value.
  EXPECT_EQ(chatgpt_authorization_header(no_key, lower_case, kSavedKeys), lower_case);
  // The replacement is tied to the ChatGPT host: an official connection elsewhere passes the same
  // borrowed value on.
  EXPECT_EQ(chatgpt_authorization_header(other_host, borrowed, kSavedKeys), borrowed);
  // Without the official flag the client's login is not used: the connection's own key is sent, or
  // nothing at all if it has none.
  EXPECT_EQ(chatgpt_authorization_header(api_key, login, kSavedKeys), "Bearer sk-own");
  EXPECT_EQ(chatgpt_authorization_header(nothing, login, kSavedKeys), std::nullopt);
  EXPECT_EQ(chatgpt_authorization_header(own_key, std::nullopt, kSavedKeys), "Bearer sk-own");
}

// One list for all header tests, mixing transport headers, credentials, identity headers and
// harmless ones in varied letter case. Adding or removing an entry affects several tests below.
const UpstreamHeaderList kClient{
    {"Host", "127.0.0.1:45233"},
    {"Authorization", "Bearer client-login"},
    {"x-api-key", "client-key"},
    {"Cookie", "session=1"},
    {"accept-encoding", "gzip"},
    {"Content-Length", "10"},
    {"version", "0.50.0"},
    {"anthropic-version", "2024-01-01"},
    {"anthropic-beta", "tools"},
    {"user-agent", "codex/1"},
    {"OpenAI-Organization", "org-1"},
    {"openai-project", "proj-1"},
    {"chatgpt-account-id", "acct-uuid"},
    {"x-grok-conv", "c"},
    {"x-custom", "kept"},
};

// The client's login is replaced by the connection's key, and headers that name the client's
// organisation, project or account are held back. Ordinary headers pass, including "version",
// since this host is not ChatGPT.
TEST(UpstreamHeaders, ApiKeyConnectionSendsItsKeyAndNoClientIdentity) {
  auto connection = connection_of(R"({"baseUrl":"https://api.other.example/v1","bearerToken":"sk-own"})");
  auto headers = upstream_request_headers(connection, {.upstream_protocol = Protocol::responses, .client_headers = &kClient});
  EXPECT_EQ(values_of(headers, "authorization"), Values{"Bearer sk-own"});
  for (auto name : {"host", "cookie", "accept-encoding", "content-length", "x-api-key", "openai-organization",
                    "openai-project", "chatgpt-account-id"}) {
    EXPECT_TRUE(values_of(headers, name).empty()) << name;
  }
  EXPECT_EQ(values_of(headers, "x-custom"), Values{"kept"});
  EXPECT_EQ(values_of(headers, "user-agent"), Values{"codex/1"});
  EXPECT_EQ(values_of(headers, "anthropic-version"), Values{"2024-01-01"});
  EXPECT_EQ(values_of(headers, "version"), Values{"0.50.0"});
}

// The organisation and project headers belong to this API, so the api.openai.com host lets them
// through, whereas the test above drops them for another host.
TEST(UpstreamHeaders, OpenaiApiKeepsOrganisationAndProjectButNotTheChatgptAccount) {
  auto connection = connection_of(R"({"baseUrl":"https://api.openai.com/v1","bearerToken":"sk-own"})");
  auto headers = upstream_request_headers(connection, {.upstream_protocol = Protocol::responses, .client_headers = &kClient});
  EXPECT_EQ(values_of(headers, "openai-organization"), Values{"org-1"});
  EXPECT_EQ(values_of(headers, "openai-project"), Values{"proj-1"});
  EXPECT_TRUE(values_of(headers, "chatgpt-account-id").empty());
}

// The connection's key goes out in both header forms, and the client's own x-api-key is replaced
// rather than joined by a second one.
TEST(UpstreamHeaders, AnthropicUpstreamGetsKeyAndOneVersion) {
  auto connection = connection_of(R"({"baseUrl":"https://a.example","bearerToken":"sk-own"})");
  auto headers =
      upstream_request_headers(connection, {.upstream_protocol = Protocol::anthropic_messages, .client_headers = &kClient});
  EXPECT_EQ(values_of(headers, "authorization"), Values{"Bearer sk-own"});
  EXPECT_EQ(values_of(headers, "x-api-key"), Values{"sk-own"});
  EXPECT_EQ(values_of(headers, "anthropic-version"), Values{"2024-01-01"});

  // Without a version from the client a default is filled in; in the first half the client's
  // "2024-01-01" had to stay the single value.
  UpstreamHeaderList bare{{"content-type", "application/json"}};
  auto defaulted =
      upstream_request_headers(connection, {.upstream_protocol = Protocol::anthropic_messages, .client_headers = &bare});
  EXPECT_EQ(values_of(defaulted, "anthropic-version"), Values{"2023-06-01"});
}

// The connection has no key, so the client's login is what remains to be sent. It is not among the
// saved keys and is therefore not taken for a borrowed one. The version header is dropped because
// this is the ChatGPT host.
TEST(UpstreamHeaders, OfficialConnectionPassesTheClientsOwnCredentials) {
  auto connection = connection_of(R"({"baseUrl":"https://chatgpt.com/backend-api"})", true, true);
  auto headers = upstream_request_headers(connection, {.upstream_protocol = Protocol::responses,
                                                       .client_headers = &kClient,
                                                       .connection_bearer_tokens = &kSavedKeys});
  EXPECT_EQ(values_of(headers, "authorization"), Values{"Bearer client-login"});
  EXPECT_EQ(values_of(headers, "chatgpt-account-id"), Values{"acct-uuid"});
  EXPECT_TRUE(values_of(headers, "version").empty());
  EXPECT_TRUE(values_of(headers, "cookie").empty());

  // On an official connection the client's x-api-key survives too, where a connection with its own
  // key would have overwritten it.
  auto anthropic = connection_of(R"({"baseUrl":"https://api.anthropic.com"})", true, false);
  auto sent =
      upstream_request_headers(anthropic, {.upstream_protocol = Protocol::anthropic_messages, .client_headers = &kClient});
  EXPECT_EQ(values_of(sent, "x-api-key"), Values{"client-key"});
}

// A subscription acts under the account's identity, so even the client's user-agent and Anthropic
// headers are held back, and the account's own headers are added instead.
TEST(UpstreamHeaders, SubscriptionSpeaksOnlyForTheAccount) {
  auto connection =
      connection_of(R"({"baseUrl":"https://up.example","bearerToken":"acct-token","subscriptionAccountId":"grok-1"})");
  UpstreamHeaderList account{{"x-xai-client", "qel"}};
  auto headers = upstream_request_headers(connection, {.upstream_protocol = Protocol::responses,
                                                       .client_headers = &kClient,
                                                       .subscription_headers = &account,
                                                       .model = "grok-4"});
  EXPECT_EQ(values_of(headers, "authorization"), Values{"Bearer acct-token"});
  for (auto name : {"user-agent", "openai-organization", "anthropic-beta", "anthropic-version", "x-grok-conv",
                    "chatgpt-account-id"}) {
    EXPECT_TRUE(values_of(headers, name).empty()) << name;
  }
  EXPECT_EQ(values_of(headers, "x-xai-client"), Values{"qel"});
  // Built from the model option; the client list has no such header.
  EXPECT_EQ(values_of(headers, "x-grok-model-override"), Values{"grok-4"});

  // Compare with the Anthropic test above: for this subscription neither the default version nor
  // an x-api-key is added, although the protocol is the same.
  auto claude = connection_of(R"({"baseUrl":"https://up.example","bearerToken":"t",
                                  "subscriptionAccountId":"claude-subscription-1"})");
  auto claude_headers =
      upstream_request_headers(claude, {.upstream_protocol = Protocol::anthropic_messages, .client_headers = &kClient});
  EXPECT_TRUE(values_of(claude_headers, "anthropic-version").empty());
  EXPECT_TRUE(values_of(claude_headers, "x-api-key").empty());
}

// With no key and no official flag the request goes out without authorization; the client's login
// must not fill the gap.
TEST(UpstreamHeaders, ConnectionWithoutKeyAndNotOfficialSendsNoAuthorization) {
  auto connection = connection_of(R"({"baseUrl":"https://api.example"})");
  auto headers = upstream_request_headers(connection, {.upstream_protocol = Protocol::responses, .client_headers = &kClient});
  EXPECT_TRUE(values_of(headers, "authorization").empty());
}

// Handshake headers belong to the client's own socket and cannot be reused upstream. The borrowed
// "sk-saved-1" gives way to the connection's own key, which is added at the end after the
// remaining headers in their original order.
TEST(WebsocketHeaders, DropHandshakeAndCredentialHeadersThenSetAuthorization) {
  UpstreamHeaderList client{{"Host", "h"},           {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"},
                    {"authorization", "Bearer sk-saved-1"}, {"cookie", "c"}, {"x-trace", "1"},
                    {"openai-organization", "org-1"}};
  auto connection = connection_of(R"({"baseUrl":"https://chatgpt.com/backend-api","bearerToken":"sk-own"})", true,
                                   true);
  auto headers = websocket_upstream_headers(connection, client, kSavedKeys);
  EXPECT_EQ(headers, (UpstreamHeaderList{{"x-trace", "1"}, {"openai-organization", "org-1"}, {"authorization", "Bearer sk-own"}}));
}

}  // namespace
}  // namespace qv::gateway
