/*
 * Exercises the helpers that parse, inspect and edit a Codex TOML document, along with the HTTP
 * address parser. Everything happens in memory: doc() turns a text into a document, a helper is
 * called on it, and the answer or the printed document is compared. Printing the whole document
 * makes spacing, comments and untouched keys part of each edit check.
 */
#include "clients/codex_config.hpp"

#include <gtest/gtest.h>

#include "clients/messages.hpp"
#include "core/json.hpp"
#include "core/start_up_messages.hpp"
#include "core/url_helper.hpp"
#include "core/messages.hpp"

namespace qv::clients {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a parse
// failure the caller carries on with an empty document, so look at this failure first.
core::TomlDocument doc(std::string_view text) {
  auto parsed = parse_codex_toml(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : core::TomlDocument();
}

TEST(HttpUrl, NormalisesHostPortAndOriginAndFlagsTheRest) {
  struct Case {
    const char* text;
    const char* origin;
    const char* host;
    const char* path;
    bool user_info, query, fragment;
  };
  const Case cases[] = {
      {"HTTP://LocalHost:80/v1", "http://localhost", "localhost", "/v1", false, false, false},
      {"https://api.example.com:443", "https://api.example.com", "api.example.com", "/", false, false, false},
      {"https://api.example.com:8443/a?b=1#c", "https://api.example.com:8443", "api.example.com", "/a", false, true, true},
      {"http://[::1]:9/v1", "http://[::1]:9", "[::1]", "/v1", false, false, false},
      {"http://user:pw@127.0.0.1:8000/", "http://127.0.0.1:8000", "127.0.0.1", "/", true, false, false},
  };
  for (const Case& c : cases) {
    auto url = core::parse_http_url(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->origin(), c.origin) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->has_user_info, c.user_info) << c.text;
    EXPECT_EQ(url->has_query, c.query) << c.text;
    EXPECT_EQ(url->has_fragment, c.fragment) << c.text;
  }
  // The message is part of the contract. Raw non-ASCII bytes make the address invalid, while the
  // percent-encoded form gets the message about non-ASCII hosts. Port 70000 is above the 65535
  // limit.
  const std::pair<const char*, const char*> refused[] = {
      {"no url", core::msg::kUrlInvalid},
      {"ftp://host/x", core::msg::kUrlNotHttp},
      {"http:///path", core::msg::kUrlInvalid},
      {"http://h\xC3\xA9st/", core::msg::kUrlInvalid},
      {"http://h%C3%A9st/", core::msg::kUrlHostNotAscii},
      {"http://host:70000/", core::msg::kUrlInvalid},
      // Boost.URL reads the host of these as the leading IPv4 address.
      {"https://127.0.0.1.elsewhere.example/", core::msg::kUrlInvalid},
      {"http://127.0.0.1evil:8080/v1", core::msg::kUrlInvalid},
  };
  for (auto [text, message] : refused) {
    auto url = core::parse_http_url(text);
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error(), message) << text;
  }
}

TEST(CodexConfig, LoopbackAndLocalProviderAddresses) {
  const std::pair<const char*, bool> loopback[] = {
      {"http://localhost:8080/v1", true}, {"http://127.0.0.2/v1", false}, {"http://[::1]:9/v1", true},
      {"not a url", false},               {"http://127.0.0.1", true},     {"http://localhost.evil.com/", false},
      {"http://127.0.0.1.evil.com/", false},
  };
  for (auto [text, expected] : loopback) EXPECT_EQ(is_loopback_host(text), expected) << text;

  // Here the path counts as well as the host: /v1/ and /backend-api/codex are accepted, a bare
  // root is not.
  const std::pair<const char*, bool> local[] = {
      {"http://127.0.0.1:45233/v1/", true},
      {"http://127.0.0.1:45233/", false},
      {"http://127.0.0.1:45233/backend-api/codex", true},
      {"http://example.com/v1", false},
  };
  for (auto [base, expected] : local) {
    auto document = doc(std::string("[model_providers.qel_vask]\nbase_url = \"") + base + "\"\n");
    EXPECT_EQ(local_codex_provider_url(document).has_value(), expected) << base;
  }
}

// Unlike the provider check above, a bare root passes here. The port is part of the origin, so
// 45234 does not match 45233.
TEST(CodexConfig, BaseUrlAtOriginAcceptsOnlyTheRootOrV1) {
  const std::vector<std::string> origins = {"http://127.0.0.1:45233"};
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:45233", true},
      {"http://127.0.0.1:45233/v1", true},
      {"http://127.0.0.1:45233/api", false},
      {"http://127.0.0.1:45234/v1", false},
  };
  for (auto [value, expected] : cases) {
    auto document = doc(std::string("openai_base_url = \"") + value + "\"\n");
    EXPECT_EQ(base_url_at_origin(document, "openai_base_url", origins), expected) << value;
  }
}

TEST(CodexConfig, ResumeOriginsCollectSortAndDropTheSelectedService) {
  auto document = doc("[model_providers.qel_vask]\nbase_url = \"http://localhost:11434/v1\"\n");
  // In this raw string \n and \" are JSON escapes, so "before" holds real TOML lines once parsed.
  auto ledger = core::parse_json(R"({"before":"[model_providers.qel_vask]\nbase_url = \"http://127.0.0.1:45233/v1\"\n",
      "adoptedResumeOrigins":["http://127.0.0.1:8000/x","http://127.0.0.1:8000/?a=1","http://127.0.0.1:8000",
                              "http://example.com",7,"http://127.0.0.1:45233"]})");
  ASSERT_TRUE(ledger);
  auto origins = codex_resume_origins(document, &*ledger, std::nullopt);
  ASSERT_TRUE(origins);
  EXPECT_EQ(*origins, (std::vector<std::string>{"http://127.0.0.1:45233", "http://127.0.0.1:8000", "http://localhost:11434"}));

  // The selected service is passed with its /v1 path and still removes the bare origin, so the
  // match is made on origins.
  auto without = codex_resume_origins(document, &*ledger, "http://localhost:11434/v1");
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, (std::vector<std::string>{"http://127.0.0.1:45233", "http://127.0.0.1:8000"}));

  // A broken "before" text fails the whole call; it is not skipped as an empty source.
  auto bad = core::parse_json(R"({"before":"= broken"})");
  EXPECT_EQ(codex_resume_origins(document, &*bad, std::nullopt).error(), core::msg::kCodexTomlUnparsable);
}

TEST(CodexConfig, StaleOverrideIgnoresTheCurrentLocalProvider) {
  const std::vector<std::string> origins = {"http://127.0.0.1:45233", "http://127.0.0.1:8000"};
  EXPECT_TRUE(stale_base_url_override(doc("openai_base_url = \"http://127.0.0.1:8000/v1\"\n"), origins));
  // The override is the same as above, but qel_vask now points at that origin too, so the address
  // is still in use and not stale.
  EXPECT_FALSE(stale_base_url_override(doc("openai_base_url = \"http://127.0.0.1:8000/v1\"\n"
                                           "[model_providers.qel_vask]\nbase_url = \"http://127.0.0.1:8000/v1\"\n"),
                                       origins));
  EXPECT_TRUE(stale_base_url_override(doc("chatgpt_base_url = \"http://127.0.0.1:45233\"\n"), origins));
}

TEST(CodexConfig, ProviderFieldsAreCreatedKeptInLayoutAndRefusedOnNonTables) {
  auto empty = doc("model = \"m\"\n");
  // Missing tables are created at the end, after a blank line, as [model_providers.qel_vask] with
  // no separate parent header.
  ASSERT_TRUE(set_codex_provider_field(empty, "qel_vask", "base_url", core::TomlValue::string("http://x/v1")));
  EXPECT_EQ(empty.print(), "model = \"m\"\n\n[model_providers.qel_vask]\nbase_url = \"http://x/v1\"\n");

  auto kept = doc("[model_providers.p]\nbase_url   =   \"old\"  # mine\nname = \"P\"\n");
  ASSERT_TRUE(set_codex_provider_field(kept, "p", "base_url", core::TomlValue::string("new")));
  // Just the value changes; the wide spacing around the equals sign and the trailing comment
  // survive.
  EXPECT_EQ(kept.print(), "[model_providers.p]\nbase_url   =   \"new\"  # mine\nname = \"P\"\n");

  const std::pair<const char*, const char*> refused[] = {
      {"model_providers = \"x\"\n", msg::kCodexProvidersNotTable},
      {"[model_providers]\nqel_vask = 3\n", msg::kCodexProviderNotTable},
  };
  for (auto [text, message] : refused) {
    auto document = doc(text);
    auto set = set_codex_provider_field(document, "qel_vask", "base_url", core::TomlValue::string("u"));
    ASSERT_FALSE(set) << text;
    EXPECT_EQ(set.error(), message);
    // A refused edit must leave the document as it was, with no half-made table.
    EXPECT_EQ(document.print(), text);
  }
  EXPECT_EQ(parse_codex_toml("a = [").error(), core::msg::kCodexTomlUnparsable);
}

TEST(CodexConfig, SetConfigValueSetsAndRemovesAtTopAndInAProvider) {
  auto document = doc("model = \"a\" # keep\n[model_providers.p]\nname = \"P\"\nbase_url = \"u\"\n");
  auto source = doc("model = \"b\"\nweb = { on = true }\n");
  // With nullopt the key is set at the top level, with a provider id inside that provider's table.
  // Values may come from another document, and "# keep" stays with the replaced value.
  ASSERT_TRUE(set_codex_config_value(document, std::nullopt, "model", source.root().get("model")));
  // A null value removes the key.
  ASSERT_TRUE(set_codex_config_value(document, "p", "base_url", nullptr));
  ASSERT_TRUE(set_codex_config_value(document, "p", "web", source.root().get("web")));
  EXPECT_EQ(document.print(), "model = \"b\" # keep\n[model_providers.p]\nname = \"P\"\nweb = { on = true }\n");
}

// The argument must come first in an array under auth of the named provider. A subtable and an
// inline table are treated alike, while a plain string or another provider's entry does not match.
TEST(CodexConfig, NativeAuthCommandIsRecognisedByItsFirstArgumentOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"[model_providers.qel_vask.auth]\ncommand = \"q\"\nargs = [\"--native-auth-token\", \"b\"]\n", true},
      {"[model_providers.qel_vask]\nauth = { args = [\"--native-auth-token\"] }\n", true},
      {"[model_providers.qel_vask]\nauth = { args = [\"b\", \"--native-auth-token\"] }\n", false},
      {"[model_providers.qel_vask]\nauth = { args = \"--native-auth-token\" }\n", false},
      {"[model_providers.qel_vask]\nauth = \"--native-auth-token\"\n", false},
      {"[model_providers.other.auth]\nargs = [\"--native-auth-token\"]\n", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(codex_provider_uses_native_auth(doc(text), "qel_vask"), expected) << text;
}

TEST(CodexConfig, BearerOverridesOpenaiAuthOnlyWithAKeyAndBothFlags) {
  // The reference document demands OpenAI login. The override needs the checked text to say false
  // outright and to hold a key that is not blank; leaving the flag out is not enough.
  auto managed = doc("[model_providers.p]\nrequires_openai_auth = true\n");
  const std::pair<const char*, bool> cases[] = {
      {"[model_providers.p]\nexperimental_bearer_token = \"k\"\nrequires_openai_auth = false\n", true},
      {"[model_providers.p]\nexperimental_bearer_token = \"  \"\nrequires_openai_auth = false\n", false},
      {"[model_providers.p]\nexperimental_bearer_token = \"k\"\n", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(bearer_overrides_openai_auth(doc(text), managed, "p"), expected) << text;
}

}  // namespace
}  // namespace qv::clients
