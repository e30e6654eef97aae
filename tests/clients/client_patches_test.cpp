/*
 * Builds the configuration patches for one client at a time in a throwaway home and checks the
 * returned entries, without applying them. A table of cases supplies the files present beforehand,
 * the model in the route, and either the expected entries or the expected error. Input files and
 * expected entries both refer to the client's resolved path list by index, so the paths are
 * resolved first, then the files are written, the patches built, and the content of the entries
 * parsed by a reader for their format. A fresh Machine per case keeps leftovers of one case out of
 * the next. Two shorter tests cover a route whose connection does not exist and clients whose
 * installation is gone.
 */
#include "clients/client_patches.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "clients/jsonc.hpp"
#include "clients/messages.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/vorna.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Has to agree with the port spelled out in gw() and in the gemini-cli expectations; changing it
// here alone makes those comparisons fail.
constexpr std::uint16_t kPort = 4000;

void put(const fs::path& path, std::string_view text) {
  // A fresh Machine makes only the data folder and the fake installations, so the parent folders
  // of a client's file may not exist yet.
  fs::create_directories(path.parent_path());
  test::write_text(path, text);
}

// An isolated data folder with one connection "conn"; Cline and a supported VS
// Code are installed in the isolated installation home.
class Machine {
 public:
  Machine() {
    core.data_root = dir_ / "data";
    core.isolated = true;
    fs::create_directories(core.data_root);
    env.home = dir_ / "home";
    core::Provider connection;
    // The routes in the tests name this id as providerId; "gone" is used where the lookup has to
    // fail.
    connection.id = "conn";
    connection.base_url = "https://models.example.test/v1";
    // The expected entries mirror this format in each client's own spelling, for example
    // openai-completions for pi and chat_completions for grok-build, so another adapter here would
    // call for other expectations in the table.
    connection.adapter = "chat-completions";
    connection.codex_api_format = "chat-completions";
    core.settings.connections.push_back(connection);
    const fs::path installs = core.data_root / "installations";
    put(installs / ".local/bin/cline", "#!/bin/sh\n");
    // A freshly written text file normally lacks the execute bit; owner_all grants it together
    // with read and write.
    fs::permissions(installs / ".local/bin/cline", fs::perms::owner_all);
    // With this version the vscode cases get past the version gate. The gate test removes the
    // whole installations folder to get the refusal instead.
    put(installs / "Applications/resources/app/package.json", R"({"version":"1.122.0"})");
    put(installs / "Applications/resources/app/product.json", R"({"applicationName":"code","nameShort":"Code"})");
  }
  fs::path client_home() const { return core.data_root / "client-home"; }
  // A failed resolution is recorded as a test failure and yields an empty list, because a fatal
  // assertion cannot be used in a function that returns a value. Callers therefore have to check
  // an index before using it.
  std::vector<fs::path> paths(std::string_view client) {
    auto resolved = resolve_client_config_paths(core, client, env);
    EXPECT_TRUE(resolved.has_value()) << client;
    return resolved.value_or(std::vector<fs::path>{});
  }
  std::expected<EvidenceEntries, std::string> build(std::string_view client, const json::value& route) {
    return build_client_patches(TakeoverSource{core, env, false}, client, kPort, route);
  }

  core::Vorna core;
  ClientEnvironment env;

 private:
  // Declared after core and env, so it is constructed after them. The constructor body may use it,
  // but a member initialiser of core or env that read it would run too early.
  test::TempDir dir_;
};

// The entry's content as the client's own kind of reader sees it, as JSON.
json::value read_content(const json::object& entry) {
  const std::string content(entry.at("content").as_string());
  if (entry.contains("toml")) {
    std::ostringstream out;
    try {
      // The formatter turns the parsed TOML into JSON text, so the same JSON pointers can address
      // TOML and JSON content. A parse error is recorded as a failure and the content becomes
      // null, which lets the remaining checks still run.
      out << toml::json_formatter{toml::parse(content)};
    } catch (const toml::parse_error& error) {
      ADD_FAILURE() << "TOML does not read back: " << error.description();
      return nullptr;
    }
    return core::parse_json(out.str()).value_or(json::value());
  }
  if (entry.contains("yamlBlock") || entry.contains("yamlMapping")) {
    // YAML is only required to load; its values are not converted. Content pointers would find
    // nothing in the null returned here, which is why the deepseek-harness case checks only the
    // entry itself through "@/" pointers.
    EXPECT_NO_THROW(YAML::Load(content));
    return nullptr;
  }
  // An environment file has no JSON structure, so its text comes back as a single JSON string. The
  // empty pointer then selects that string in full, which compares line order and the final
  // newline as well.
  if (const json::value* env = entry.if_contains("env"); env && *env == true) return json::value(content);
  // A JSONC reader is needed because a client's file may carry comments, as the opencode v2 input
  // does with "// mine".
  auto value = parse_jsonc_value(content);
  EXPECT_TRUE(value.has_value()) << content;
  return value.value_or(json::value());
}

// One comparison of the value at a pointer with a parsed JSON text. Since the test treats a
// missing member as null, the value "null" is how a case states that something is absent:
// "@/patches/1" with "null" says that the entry has no second patch.
struct Check {
  std::string pointer;  // "@/x" into the entry itself, "/x" into its parsed content, "" the whole content
  std::string value;    // JSON text
};

// Entries are matched by position, so the order in a case is the order the builder has to return.
// The checks may be left empty, as for the first pi entry in some cases; its file path and the
// readability of its content are tested all the same.
struct Expected {
  std::size_t file;  // index into the client's path list
  std::vector<Check> checks;
};

struct Case {
  const char* name;
  std::string client;
  std::map<std::size_t, std::string> files;  // written at these path indexes before the build
  std::vector<std::string> folders;          // created under the isolated client home first
  std::vector<Expected> entries;
  // Empty means that the build has to succeed. The zed case passes it explicitly only to reach the
  // model behind it, because the members are initialised by position.
  std::string error = {};
  // Goes into the route as it stands. An empty model is refused for opencode, while zed, which has
  // no files to patch, still succeeds with an empty list.
  std::string model = "m1";
};

// Returns JSON text with its quotes included, ready to be spliced between raw string pieces. The
// default tail gives a base address, so gw("crush") ends in /clients/crush/v1; vscode and
// codebuddy-code pass "/v1/chat/completions" because their entries hold the full endpoint.
std::string gw(std::string_view client, std::string_view tail = "/v1") {
  return "\"http://127.0.0.1:4000/clients/" + std::string(client) + std::string(tail) + "\"";
}

// The cases fix how managed values join what the user already has. For droid, a list holding
// "custom:qel_vask/old" and "custom:mine" becomes "custom:mine" followed by
// "custom:qel_vask/default", and the null at index 2 shows that the old managed item is gone. In a
// pointer, "~1" stands for a slash inside a key, so "/models/qel_vask~1default" reaches the single
// key "qel_vask/default".
std::vector<Case> golden_cases() {
  // An empty list does not mean the same to every client. For pi, enabledModels [] stays empty and
  // gets no third patch, ["a"] gains "qel_vask/m1", and a list that already holds that name is not
  // extended but still gets a patch recording it as managed. For workbuddy, an empty
  // availableModels does receive the managed model.
  return {
      {"opencode without a file: provider shape",
       "opencode",
       {},
       {},
       {{0,
         {{"@/before", R"("{}")"},
          {"@/beforeExisted", "false"},
          {"/model", R"("qel_vask/selected")"},
          {"/provider/qel_vask/npm", R"("@ai-sdk/openai-compatible")"},
          {"/provider/qel_vask/options/baseURL", gw("opencode")},
          {"/provider/qel_vask/models/selected", R"({"id":"m1","name":"m1"})"}}}}},
      {"opencode v2 schema: providers shape",
       "opencode",
       {{0, "{\n  // mine\n  \"$schema\": \"https://opencode.ai/config.v2.json\"\n}\n"}},
       {},
       {{0,
         {{"/model", R"("qel_vask/m1")"},
          {"/providers/qel_vask/package", R"("@opencode/ai/providers/openai-compatible")"},
          {"/providers/qel_vask/settings", R"({"apiKey":"mje-wnnz","baseURL":)" + gw("opencode") + "}"},
          {"/providers/qel_vask/models/m1", R"({"name":"m1"})"}}}}},
      {"mimo-code with providers", "mimo-code", {{0, R"({"providers":{}})"}}, {},
       {{0, {{"/providers/qel_vask/name", R"("Qel Vask")"}, {"/model", R"("qel_vask/m1")"}}}}},
      {"gemini-cli without .env",
       "gemini-cli",
       {},
       {},
       {{0, {{"/model/name", R"("m1")"}, {"/security/auth/selectedType", R"("gemini-api-key")"}}},
        {1,
         {{"@/before", R"("")"},
          {"@/beforeExisted", "false"},
          {"@/env", "true"},
          {"@/patches",
           R"([{"key":"GOOGLE_GEMINI_BASE_URL","before":null,"managed":"http://127.0.0.1:4000/clients/gemini-cli"},
               {"key":"GEMINI_API_KEY","before":null,"managed":"mje-wnnz"}])"},
          {"", R"("GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:4000/clients/gemini-cli\nGEMINI_API_KEY=mje-wnnz\n")"}}}}},
      {"gemini-cli .env with GEMINI_API_KEY twice", "gemini-cli", {{1, "GEMINI_API_KEY=a\nGEMINI_API_KEY=b\n"}}, {}, {},
       msg::kDuplicateEnvVar},
      {"qwen-code",
       "qwen-code",
       {},
       {},
       {{0,
         {{"/modelProviders/qel_vask",
           R"([{"baseUrl":)" + gw("qwen-code") +
               R"(,"envKey":"QEL_VASK_GATEWAY_KEY","generationConfig":{"customHeaders":{"x-session-id":"${session_id}"}},
                  "id":"m1","name":"m1","wireApi":"chat-completions"}])"},
          {"/providerProtocol/qel_vask", R"("openai")"},
          {"/env/QEL_VASK_GATEWAY_KEY", R"("mje-wnnz")"},
          {"/security/auth/selectedType", R"("openai")"},
          {"/model/name", R"("m1")"}}}}},
      {"pi with enabledModels []", "pi", {{1, R"({"enabledModels": []})"}}, {},
       {{0, {{"/providers/qel_vask/api", R"("openai-completions")"}}},
        {1, {{"/enabledModels", "[]"}, {"/defaultProvider", R"("qel_vask")"}, {"/defaultModel", R"("m1")"},
             {"@/patches/2", "null"}}}}},
      {"pi with [\"a\"]", "pi", {{1, R"({"enabledModels": ["a"]})"}}, {},
       {{0, {}}, {1, {{"/enabledModels", R"(["a","qel_vask/m1"])"}}}}},
      {"pi with [R]", "pi", {{1, R"({"enabledModels": ["qel_vask/m1"]})"}}, {},
       {{0, {}}, {1, {{"/enabledModels", R"(["qel_vask/m1"])"}, {"@/patches/2/managed", R"(["qel_vask/m1"])"}}}}},
      {"pi enabledModels not a list", "pi", {{1, R"({"enabledModels": "a"})"}}, {}, {},
       msg::kPiEnabledModelsNotArray},
      {"droid keeps the user's entry and replaces the managed one",
       "droid",
       {{0, R"({"customModels":[{"id":"custom:qel_vask/old"},{"id":"custom:mine","model":"x"}]})"}},
       {},
       {{0,
         {{"/customModels/0", R"({"id":"custom:mine","model":"x"})"},
          {"/customModels/1",
           R"({"apiKey":"mje-wnnz","baseUrl":)" + gw("droid") +
               R"(,"displayName":"Qel Vask m1","id":"custom:qel_vask/default","model":"m1",
                  "provider":"generic-chat-completion-api"})"},
          {"/customModels/2", "null"},
          {"/sessionDefaultSettings/model", R"("custom:qel_vask/default")"}}}}},
      {"droid customModels not a list", "droid", {{0, R"({"customModels":{}})"}}, {}, {},
       msg::kDroidCustomModelsNotArray},
      {"codebuddy whole-array document",
       "codebuddy-code",
       {{0, "[]"}},
       {},
       {{0,
         {{"@/patches/0/path", "[]"},
          {"@/patches/1", "null"},
          {"/0",
           R"({"apiKey":"mje-wnnz","id":"qel_vask/m1","name":"Qel Vask m1","supportsToolCall":true,
               "url":)" + gw("codebuddy-code", "/v1/chat/completions") + R"(,"vendor":"qel_vask"})"}}},
        {1, {{"/model", R"("qel_vask/m1")"}}}}},
      {"workbuddy availableModels [] and an old managed model dropped",
       "workbuddy",
       {{0, R"({"models":[{"vendor":"qel_vask","id":"old"},{"vendor":"v","id":"u"}],"availableModels":[]})"}},
       {},
       {{0,
         {{"/models/0", R"({"vendor":"v","id":"u"})"},
          {"/models/1/id", R"("qel_vask/m1")"},
          {"/models/2", "null"},
          {"/availableModels", R"(["qel_vask/m1"])"}}},
        {1, {{"/model", R"("qel_vask/m1")"}}}}},
      {"codebuddy models not a list", "codebuddy-code", {{0, R"({"models":1})"}}, {}, {}, msg::kModelsNotArray},
      {"workbuddy availableModels not a list", "workbuddy", {{0, R"({"availableModels":{}})"}}, {}, {},
       msg::kAvailableModelsNotArray},
      {"crush: provider in the configuration, then the choice in the data file",
       "crush",
       {},
       {},
       {{0,
         {{"/providers/qel_vask",
           R"({"api_key":"mje-wnnz","base_url":)" + gw("crush") +
               R"(,"models":[{"id":"m1","name":"m1"}],"name":"Qel Vask","type":"openai-compat"})"}}},
        {1,
         {{"/models/large", R"({"model":"m1","provider":"qel_vask"})"},
          {"/models/small", R"({"model":"m1","provider":"qel_vask"})"}}}}},
      {"kimi-code in its own home: capabilities",
       "kimi-code",
       {},
       {},
       {{0,
         {{"@/toml", "true"},
          {"@/keys/1", R"(["providers","qel_vask","base_url"])"},
          {"@/keys/7", R"(["models","qel_vask/default","capabilities"])"},
          {"/providers/qel_vask", R"({"api_key":"mje-wnnz","base_url":)" + gw("kimi-code") + R"(,"type":"kimi"})"},
          {"/models/qel_vask~1default",
           R"({"capabilities":["tool_use"],"max_context_size":128000,"model":"m1","provider":"qel_vask"})"},
          {"/default_model", R"("qel_vask/default")"}}}}},
      {"kimi-code in the shared folder: no capabilities", "kimi-code", {}, {".kimi"},
       {{0, {{"@/keys/7", "null"}, {"/models/qel_vask~1default/capabilities", "null"}}}}},
      {"kimi-code with a broken file", "kimi-code", {{0, "a = [\n"}}, {}, {}, msg::kTomlUnreadable},
      {"grok-build turns campaigns off",
       "grok-build",
       {{0, "# mine\n[features]\ncampaigns = true\n"}},
       {},
       {{0,
         {{"/features/campaigns", "false"},
          {"@/keys/6", R"(["features","campaigns"])"},
          {"/model/qel_vask_default",
           R"({"api_backend":"chat_completions","api_key":"mje-wnnz","base_url":)" + gw("grok-build") +
               R"(,"model":"m1","name":"m1"})"},
          {"/models/default", R"("qel_vask_default")"}}}}},
      {"kimi-code whose providers is a string", "kimi-code", {{0, "providers = \"x\"\n"}}, {}, {},
       core::msg::kTomlPathNotTable},
      {"cline's four files",
       "cline",
       {},
       {},
       {{0,
         {{"/version", "1"},
          {"/lastUsedProvider", R"("openai-compatible")"},
          {"/providers/openai-compatible/settings",
           R"({"apiKey":"mje-wnnz","baseUrl":)" + gw("cline") + R"(,"model":"m1","provider":"openai-compatible"})"}}},
        {1, {{"/providers/openai-compatible/models/m1", R"({"id":"m1","name":"m1"})"}}},
        {2, {{"/actModeOpenAiModelInfo", "null"}, {"/openAiBaseUrl", gw("cline")}, {"/planModeApiProvider", R"("openai")"}}},
        {3, {{"/openAiApiKey", R"("mje-wnnz")"}}}}},
      {"vscode: model group and one member named chat.defaultModel",
       "vscode",
       {{1, R"({"chat": {"x": 1}})"}},
       {},
       {{0,
         {{"@/jsonGroup", "true"},
          {"@/before", R"("[]")"},
          {"/0/models/0/id", R"("m1")"},
          {"/0/models/0/url", gw("vscode", "/v1/chat/completions")}}},
        {1, {{"/chat.defaultModel", R"("m1")"}, {"/chat", R"({"x":1})"}}}}},
      {"deepseek-harness: block and key", "deepseek-harness", {}, {},
       {{0, {{"@/yamlBlock", "true"}, {"@/before", R"("")"}}}, {1, {{"@/yamlMapping", "true"}, {"@/beforeKey", "null"}}}}},
      {"qoder is refused", "qoder", {}, {}, {}, msg::kQoderManualKey},
      {"a route without a model", "opencode", {}, {}, {}, msg::kInvalidModel, ""},
      {"a manually configured client has no files", "zed", {}, {}, {}, "", ""},
  };
}

TEST(ClientPatches, GoldenEntriesOfTheAutomaticClients) {
  for (const Case& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    Machine machine;
    // Has to come before the build, since an existing folder can change the result: with .kimi
    // present, the kimi-code entry carries no capabilities.
    for (const std::string& folder : c.folders) fs::create_directories(machine.client_home() / folder);
    const std::vector<fs::path> paths = machine.paths(c.client);
    for (const auto& [index, text] : c.files) {
      // Stops before an index from the table reads past the path list. As a fatal assertion it
      // ends the whole test, so the later cases do not run either.
      ASSERT_LT(index, paths.size());
      put(paths[index], text);
    }
    const json::object route{{"providerId", "conn"}, {"model", c.model}};
    auto entries = machine.build(c.client, route);
    // An expected refusal is settled here by its exact message. The continue also passes over the
    // file check at the end of the loop, which therefore applies to successful builds.
    if (!c.error.empty()) {
      ASSERT_FALSE(entries.has_value());
      EXPECT_EQ(entries.error(), c.error);
      continue;
    }
    ASSERT_TRUE(entries.has_value()) << entries.error();
    // Equal counts make the indexing below valid for both lists and catch an extra entry that no
    // expectation mentions.
    ASSERT_EQ(entries->size(), c.entries.size());
    for (std::size_t at = 0; at < c.entries.size(); ++at) {
      const Expected& expected = c.entries[at];
      const json::object& entry = (*entries)[at];
      SCOPED_TRACE("entry " + std::to_string(at));
      EXPECT_EQ(entry.at("file").as_string(), paths.at(expected.file).string());
      const json::value content = read_content(entry);
      // Copied into a json::value because find_pointer belongs to that type and not to
      // json::object.
      const json::value whole = entry;
      for (const Check& check : expected.checks) {
        const bool on_entry = check.pointer.starts_with('@');
        const json::value& root = on_entry ? whole : content;
        // Dropping the "@" leaves an ordinary JSON pointer, so "@/before" looks up "/before" in
        // the entry. An empty pointer stays empty and selects the root.
        std::string pointer = on_entry ? check.pointer.substr(1) : check.pointer;
        // With an error code, a failed lookup returns a null pointer instead of throwing.
        boost::system::error_code ec;
        const json::value* found = root.find_pointer(pointer, ec);
        // A missing member counts as null. Expected text that does not parse becomes the string
        // "?" rather than null, so a typing mistake in the table cannot pass as an absent member.
        // Objects are compared whole, which means an additional member fails the check, while
        // member order does not matter.
        EXPECT_EQ(found ? *found : json::value(nullptr), core::parse_json(check.value).value_or(json::value("?")))
            << check.pointer;
      }
    }
    for (const fs::path& path : paths) {
      bool written_by_test = false;
      // The builder may only describe changes. A path may exist afterwards only if the case itself
      // put a file there; for gemini-cli without .env, neither of its files may appear.
      for (const auto& [index, text] : c.files) written_by_test |= paths[index] == path;
      EXPECT_EQ(fs::exists(path), written_by_test) << "nothing is written: " << path;
    }
  }
}

TEST(ClientPatches, EveryAdapterNeedsTheRoutesConnection) {
  for (const char* client : {"kimi-code", "grok-build", "deepseek-harness", "cline", "vscode"}) {
    SCOPED_TRACE(client);
    Machine machine;
    // Only the connection is wrong here: the model is valid and the Machine's fake installations
    // are in place, so neither of those can account for the refusal.
    auto entries = machine.build(client, json::object{{"providerId", "gone"}, {"model", "m1"}});
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error(), msg::kConnectionMissing);
  }
}

TEST(ClientPatches, VersionGatesOfClineAndVsCode) {
  const std::pair<const char*, const char*> gates[] = {{"cline", msg::kClineNeedsUpdate},
                                                       {"vscode", msg::kVscodeNeedsUpdate}};
  for (const auto& [client, message] : gates) {
    SCOPED_TRACE(client);
    Machine machine;
    // Leaves cline and vscode with no installation to be found, rather than with an outdated one.
    // The route stays valid, so the message has to come from the gate.
    fs::remove_all(machine.core.data_root / "installations");
    auto entries = machine.build(client, json::object{{"providerId", "conn"}, {"model", "m1"}});
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error(), message);
  }
}

}  // namespace
}  // namespace qv::clients
