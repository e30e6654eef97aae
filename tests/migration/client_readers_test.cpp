// The coding clients' own files and the previous edition's settings as import
// sources, read from real files in temporary folders: each client's layout, the
// program's own entries passed over, the Codex login beside config.toml, and the
// guarded read that every file goes through.

#include "migration/client_readers.hpp"

#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/messages.hpp"
#include "migration/folder_snapshot.hpp"
#include "migration/item_checks.hpp"
#include "migration/messages.hpp"
#include "support/id_token_signer.hpp"
#include "support/temp_dir.hpp"

namespace qv::migration {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::expected<std::vector<ImportItem>, std::string> read(const fs::path& path, std::string_view source,
                                                         const std::optional<fs::path>& root = std::nullopt) {
  return read_client_import_entries(path, source, root);
}

TEST(ClientReaders, WiredClientLayouts) {
  struct Case {
    std::string_view client;
    std::string_view text;
    std::vector<Seen> expected;
  };
  const Case cases[] = {
      {"opencode",
       R"({
         // this program's own provider is never offered back
         "provider": {
           "qel_vask": {"options": {"baseURL": "http://127.0.0.1:45233/v1", "apiKey": "x"}},
           "deepseek": {"npm": "@ai-sdk/openai-compatible", "models": {"deepseek-chat": {}},
                        "options": {"baseURL": "https://api.deepseek.com/v1", "apiKey": "sk-ds"}},
           "other": {"name": " Named ", "npm": "@ai-sdk/anthropic",
                     "options": {"baseURL": "https://a.example", "apiKey": "sk-o"}},
         },
       })",
       {{"deepseek", "https://api.deepseek.com/v1", "chat-completions", "new", ""},
        {"Named", "https://a.example", "anthropic-messages", "new", ""}}},
      {"pi",
       R"({"providers": {"p": {"baseUrl": "https://p.example", "apiKey": "PI_API_KEY", "api": "openai-completions"},
                         "q": {"baseUrl": "https://q.example", "apiKey": "sk-q", "api": "openai-responses"}}})",
       {{"p", "", "", "unsupported", msg::kKeyFromEnvOrCommand},
        {"q", "https://q.example", "responses", "new", ""}}},
      {"crush", R"({"providers": null})", {}},
      {"droid",
       R"({"customModels": [
         {"id": "custom:qel_vask/gpt", "model": "gpt", "baseUrl": "http://127.0.0.1:45233/v1", "apiKey": "x", "provider": "openai"},
         {"id": "custom:mine", "displayName": "Mine", "model": "claude-x", "baseUrl": "https://m.example", "apiKey": "sk-m", "provider": "anthropic"},
         {"model": "g-1", "baseURL": "https://g.example", "apiKey": "sk-g", "provider": "generic-chat-completion-api"},
         {"model": "gem", "baseUrl": "https://g.example", "apiKey": "sk-g", "provider": "google"}]})",
       {{"Mine", "https://m.example", "anthropic-messages", "new", ""},
        {"g-1", "https://g.example", "chat-completions", "new", ""},
        {"gem", "", "", "unsupported", msg::kProtocolUnsupported}}},
      {"codebuddy-code",
       R"({"models": [
         {"id": "c1", "url": "https://c.example/v1/chat/completions", "apiKey": "sk-c"},
         {"id": "c2", "name": "Two", "url": "https://c.example/v1/messages", "apiKey": "sk-c"},
         {"id": "c3", "url": "https://c.example/v1/responses", "apiKey": "sk-c"},
         {"id": "c4", "url": "https://c.example/v1/generate", "apiKey": "sk-c"},
         {"id": "own", "vendor": "qel_vask", "url": "http://127.0.0.1:45233/v1/chat/completions"}]})",
       {{"c1", "https://c.example/v1", "chat-completions", "new", ""},
        {"Two", "https://c.example", "anthropic-messages", "new", ""},
        {"c3", "https://c.example/v1", "responses", "new", ""},
        {"c4", "", "", "unsupported", msg::kProtocolUnsupported}}},
      {"workbuddy", R"([{"id": "w", "url": "https://w.example/chat/completions", "apiKey": "sk-w"}])",
       {{"w", "https://w.example", "chat-completions", "new", ""}}},
      {"qwen-code",
       R"({"env": {"QWEN_KEY": "sk-env"}, "providerProtocol": {"openai": "openai"},
           "modelProviders": {
             "openai": [{"id": "q1", "envKey": "QWEN_KEY", "baseUrl": "https://dashscope.example/v1"},
                        {"id": "q2", "name": "Q Two", "apiKey": "sk-q", "wireApi": "responses", "baseUrl": "https://q.example"}],
             "anthropic": [{"id": "q3", "apiKey": "sk-q", "baseUrl": "https://q.example"}],
             "qel_vask": "not even a list"}})",
       {{"q1", "https://dashscope.example/v1", "chat-completions", "new", ""},
        {"Q Two", "https://q.example", "responses", "new", ""},
        {"q3", "", "", "unsupported", msg::kProtocolUnsupported}}},
      {"gemini-cli", R"({"security": {"auth": {"selectedType": "gemini-api-key"}}})",
       {{"gemini-cli", "", "", "unsupported", msg::kGeminiUnsupported}}},
      {"cline", R"({"apiProvider": "openai"})",
       {{"cline", "", "", "unsupported", msg::kClientFormatUnsupported}}},
      {"vscode", R"({"chat.models": []})", {{"vscode", "", "", "unsupported", msg::kClientFormatUnsupported}}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client));
    const fs::path file = dir / (std::string(c.client) + ".json");
    test::write_text(file, c.text);
    auto items = read(file, c.client);
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(seen(*items), c.expected);
    expect_secret_kept_out(*items, "sk-");
  }
}

TEST(ClientReaders, WiredClientStoreErrors) {
  const struct {
    std::string_view client;
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"crush", R"({"providers": []})", msg::kClientProvidersUnsupported},
      {"droid", R"({"customModels": {}})", msg::kDroidModelsUnsupported},
      {"codebuddy-code", R"({"model": []})", msg::kClientModelsMissing},
      {"qwen-code", R"({"modelProviders": []})", msg::kQwenProvidersUnsupported},
      {"qwen-code", R"({"modelProviders": {"openai": {}}})", msg::kQwenEntryUnsupported},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    test::write_text(dir / "file.json", c.text);
    EXPECT_EQ(error_of(read(dir / "file.json", c.client)), c.expected) << c.text;
  }
  test::write_text(dir / "file.json", "{ /* never closed");
  EXPECT_FALSE(read(dir / "file.json", "opencode")) << "the JSON-with-comments reader's own message";

  std::vector<ImportItem> full(kStoreItemLimit);
  EXPECT_EQ(error_of(map_client_provider_entry(full, "pi", "p", json::object{})), msg::kTooManyItems);
}

// Every source file is read through the same guarded read: a link, a FIFO or a
// file over 8 MiB is refused before it is opened or parsed, and nothing blocks.
TEST(ClientReaders, GuardedReadOfEverySource) {
  test::TempDir dir;
  test::write_text(dir / "real.json", R"({"provider": {}})");
  fs::create_symlink(dir / "real.json", dir / "link.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  test::write_text(dir / "big.json", "{}");
  fs::resize_file(dir / "big.json", 8 * 1024 * 1024 + 1);
  const std::string refused = core::msg::kImportFileNotRegular;
  const struct {
    std::string_view file;
    std::string_view source;
    std::string expected;
  } cases[] = {
      {"link.json", "opencode", refused},
      {"fifo.json", "qwen-code", refused},
      {"big.json", "droid", refused},
      {"missing.json", "opencode", msg::kClientConfigUnreadable},
      {"link.json", "codex", refused},
      {"fifo.json", "codex", refused},
      {"big.json", "codex", refused},
      {"missing.json", "codex", msg::kCodexConfigUnreadable},
      {"link.json", "claude", refused},
      {"fifo.json", "claude", refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read(dir / c.file, c.source)), c.expected) << c.file << " as " << c.source;
  }
  EXPECT_EQ(error_of(read_previous_edition_settings(dir / "fifo.json")), refused);
}

TEST(ClientReaders, ClaudeSettings) {
  test::TempDir dir;
  const fs::path settings = dir / "settings.json";
  test::write_text(settings, R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk-c", "ANTHROPIC_BASE_URL": "https://c.example/",
                                        "ANTHROPIC_MODEL": "c-1"}})");
  auto items = read(settings, "claude");
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(seen(*items), (std::vector<Seen>{{"Claude", "https://c.example", "anthropic-messages", "new", ""}}));
  EXPECT_EQ((*items)[0].models, std::vector<std::string>{"c-1"});
  auto again = read(settings, "claude");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].fingerprint, (*items)[0].fingerprint);
  test::write_text(settings, R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk-d", "ANTHROPIC_BASE_URL": "https://c.example/",
                                        "ANTHROPIC_MODEL": "c-1"}})");
  auto rekeyed = read(settings, "claude");
  ASSERT_TRUE(rekeyed);
  EXPECT_NE((*rekeyed)[0].fingerprint, (*items)[0].fingerprint);

  test::write_text(settings, "[]");
  EXPECT_EQ(error_of(read(settings, "claude")), msg::kClaudeSettingsUnsupported);
}

std::string token_with(const json::object& claims) { return "hdrsecret." + test::b64url(core::write_json(claims)) + ".s"; }

json::object chatgpt_auth(bool with_account) {
  json::object tokens{{"id_token", token_with({{"sub", "s1"}, {"email", "o@example.com"}, {"name", "Olga"}})},
                      {"access_token", token_with({{"exp", 4'000'000'000}})}};
  if (with_account) tokens["account_id"] = "acct-1";
  return json::object{{"auth_mode", "chatgpt"}, {"tokens", tokens}};
}

TEST(ClientReaders, CodexConfigAndTheLoginBesideIt) {
  test::TempDir dir;
  const fs::path home = dir / "codex";
  fs::create_directories(home);
  const fs::path config = home / "config.toml";
  const fs::path auth = home / "auth.json";
  const std::string plain = "model = \"gpt-5\"\n";

  // The program's own configuration gives a found store without items.
  for (std::string_view own : {"model_provider = \"qel_vask\"\n",
                               "model_catalog_json = \"/data/mje-wnnz-model-catalog.json\"\n"}) {
    test::write_text(config, own);
    auto items = read(config, "codex");
    ASSERT_TRUE(items) << items.error();
    EXPECT_TRUE(items->empty()) << own;
  }

  // A ChatGPT login beside it is the login item, and no connection.
  test::write_text(config, plain);
  test::write_text(auth, core::write_json(chatgpt_auth(true)));
  const auto before = snapshot(home);
  auto login = read(config, "codex");
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(seen(*login), (std::vector<Seen>{{"Olga", "o@example.com", "", "new", msg::kReusedLogin}}));
  ASSERT_TRUE((*login)[0].registration);
  EXPECT_EQ((*login)[0].registration->agent, "auth-file");
  expect_secret_kept_out(*login, "hdrsecret");
  EXPECT_EQ(snapshot(home), before);

  test::write_text(auth, core::write_json(chatgpt_auth(false)));
  auto relogin = read(config, "codex");
  ASSERT_TRUE(relogin);
  EXPECT_EQ(seen(*relogin), (std::vector<Seen>{{"Codex", "", "", "unsupported", msg::kNeedsSubscriptionLogin}}));

  // An API key in auth.json is a connection to the official API.
  test::write_text(auth, R"({"OPENAI_API_KEY": "sk-api"})");
  auto keyed = read(config, "codex");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(seen(*keyed), (std::vector<Seen>{{"Codex", "https://api.openai.com/v1", "responses", "new", ""}}));
  EXPECT_EQ((*keyed)[0].candidate->bearer_token, "sk-api");
  EXPECT_EQ((*keyed)[0].candidate->codex_model, "gpt-5");

  // A key named in the provider's table leaves auth.json unread, even a broken one;
  // the variable it names is not in the entry.
  test::write_text(config, "model_provider = \"ds\"\n[model_providers.ds]\nbase_url = \"https://api.deepseek.com\"\n"
                           "env_key = \"DEEPSEEK_API_KEY\"\n");
  test::write_text(auth, "{");
  auto env_key = read(config, "codex");
  ASSERT_TRUE(env_key) << env_key.error();
  EXPECT_EQ(seen(*env_key), (std::vector<Seen>{{"Codex", "", "", "unsupported", msg::kKeyFromEnvironment}}));

  test::write_text(config, plain);
  EXPECT_EQ(error_of(read(config, "codex")), core::msg::kImportJsonInvalid);
  fs::remove(auth);
  auto keyless = read(config, "codex");
  ASSERT_TRUE(keyless);
  EXPECT_EQ(seen(*keyless), (std::vector<Seen>{{"Codex", "", "", "unsupported", msg::kNeedsSubscriptionLogin}}));

  // An isolated run reads no login file outside its data folder.
  test::write_text(auth, core::write_json(chatgpt_auth(true)));
  EXPECT_EQ(error_of(read(config, "codex", dir / "isolated-root")), msg::kIsolatedAuthOutside);
  EXPECT_TRUE(read(config, "codex", dir.path()));

  test::write_text(config, "model = [\n");
  EXPECT_EQ(error_of(read(config, "codex")), msg::kCodexTomlInvalid);
}

TEST(ClientReaders, PreviousEditionSettings) {
  test::TempDir dir;
  const fs::path file = dir / "settings-before-native-migration.json";
  test::write_text(file, R"({
    "providers": {"connections": [
      {"id": "a", "displayName": "A", "baseUrl": "https://a.example/", "bearerToken": "sk-a",
       "codexApiFormat": "responses", "codexModel": "m3", "customKey": 1},
      {"id": "b", "baseUrl": "https://b.example", "bearerToken": "sk-b", "adapter": "chat-completions"},
      {"id": "s", "displayName": "Sub", "subscriptionAccountId": "acct-1"},
      {"id": "c", "displayName": "C", "baseUrl": "https://c.example", "bearerToken": "sk-c"}]},
    "importedProviderModels": {"a": ["m2", {"id": "m1"}, "m2"]}
  })");
  auto items = read_previous_edition_settings(file);
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(seen(*items), (std::vector<Seen>{
                              {"A", "https://a.example", "responses", "new", ""},
                              {"b", "https://b.example", "chat-completions", "new", ""},
                              {"Sub", "", "", "unsupported", msg::kNeedsSubscriptionLogin},
                              {"C", "https://c.example", "auto", "new", ""},
                          }));
  EXPECT_EQ((*items)[0].models, (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ((*items)[0].candidate->kept.at("customKey"), json::value(1));

  const struct {
    std::string_view text;
    std::string expected;
  } errors[] = {
      {R"({"connections": [{"id": "x", "bearerToken": 5}]})", msg::kPreviousFormatUnsupported},
      {R"({"providers": {}})", msg::kPreviousConnectionsMissing},
  };
  for (const auto& e : errors) {
    test::write_text(file, e.text);
    EXPECT_EQ(error_of(read_previous_edition_settings(file)), e.expected) << e.text;
  }
  json::array many(1001, json::object{{"id", "x"}});
  test::write_text(file, core::write_json(json::object{{"connections", many}}));
  EXPECT_EQ(error_of(read_previous_edition_settings(file)), msg::kTooManyItems);
}

}  // namespace
}  // namespace qv::migration
