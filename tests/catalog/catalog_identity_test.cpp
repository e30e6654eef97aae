/*
 * Checks the digest that identifies a catalog by address and key, the cache file name derived from
 * a connection id, and the snapshot of core settings that catalog code works from. Expected
 * digests are rebuilt from hand-normalised parts, so a change in trimming, suffix removal or
 * separator shows up as a different identity.
 */
#include "catalog/catalog_identity.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/sha256.hpp"

namespace qv::catalog {
namespace {

using namespace std::string_literals;

// The digest of the normalised address, a NUL and the trimmed key, spelled out.
std::string spelled(std::string_view base, std::string_view key) {
  // The NUL is added as a char; as a string literal "\0" it would end at once and add nothing.
  return core::sha256_hex(std::string(base) + '\0' + std::string(key));
}

TEST(CatalogIdentity, NormalisesTheAddressAndTheKey) {
  struct Case {
    std::string base;
    std::string key;
    std::string normalised_base;
    std::string trimmed_key;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "sk-1", "https://api.example.com", "sk-1"},
      {"  https://api.example.com/v1/  ", " sk-1\t", "https://api.example.com", "sk-1"},
      {"https://api.example.com///", "sk-1", "https://api.example.com", "sk-1"},
      {"https://h.example/anthropic/v1", "k", "https://h.example", "k"},
      {"https://h.example/gemini/v1beta/", "k", "https://h.example", "k"},
      // One suffix only: the last "/v1" goes, the "/anthropic/v1" before it stays.
      {"https://h.example/anthropic/v1/v1", "k", "https://h.example/anthropic/v1", "k"},
      // Compared with case: an upper-case suffix stays.
      {"https://h.example/V1", "k", "https://h.example/V1", "k"},
      {"https://h.example/api/v2", "k", "https://h.example/api/v2", "k"},
      // An empty key is still separated by the NUL.
      {"https://h.example/v1", "", "https://h.example", ""},
      {"", "   ", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " | " + c.key);
    EXPECT_EQ(normalized_catalog_base(c.base), c.normalised_base);
    const std::string identity = catalog_identity(c.base, c.key);
    EXPECT_EQ(identity, spelled(c.normalised_base, c.trimmed_key));
    // A SHA-256 digest has 32 bytes, written as 64 hex digits.
    EXPECT_EQ(identity.size(), 64u);
  }
  EXPECT_EQ(catalog_identity("https://h.example/v1/", "k"), catalog_identity("https://h.example", "k"));
  EXPECT_NE(catalog_identity("https://h.example/V1", "k"), catalog_identity("https://h.example", "k"));
  // The separator keeps address and key apart: moving a character across it changes the identity.
  EXPECT_NE(catalog_identity("https://h.example/a", "b"), catalog_identity("https://h.example/", "ab"));

  // The overload for a connection must normalise base_url and bearer_token just as the two-string
  // form does.
  core::Provider connection;
  connection.base_url = "https://api.example.com/v1/";
  connection.bearer_token = " sk-1 ";
  EXPECT_EQ(catalog_identity(connection), spelled("https://api.example.com", "sk-1"));
}

// Only the connection id enters this digest, so a new address or key leaves the file name
// unchanged. An empty id still gives a well-formed name.
TEST(CatalogIdentity, ModelCacheFileNameIsPrefixOfTheIdDigest) {
  const std::filesystem::path folder = "/data";
  const std::string digest = core::sha256_hex("conn-1");
  EXPECT_EQ(model_cache_file_name(folder, "conn-1"), folder / ("provider-" + digest.substr(0, 24) + "-models.json"));
  EXPECT_EQ(model_cache_file_leaf(""), "provider-" + core::sha256_hex("").substr(0, 24) + "-models.json");
}

TEST(CatalogIdentity, ContextCopiesWhatTheCatalogReads) {
  core::Vorna core;
  core.data_root = "/data";
  core.isolated = true;
  core.settings.selected = core::parse_json(R"({"codex":"c1","claude":"c2"})").value();
  core.settings.kept["importedProviderModels"] = core::parse_json(R"({"c1":["m"]})").value();

  CatalogContext context = catalog_context(core, true);
  EXPECT_EQ(context.data_folder, core.data_root);
  EXPECT_EQ(context.codex_home, core::codex_home(core));
  EXPECT_EQ(context.imported_model_ids, core.settings.kept["importedProviderModels"]);
  EXPECT_EQ(context.selected_codex_connection, "c1");
  EXPECT_TRUE(context.tracing);
  // Writes are not suppressed here even though the core is marked isolated.
  EXPECT_FALSE(context.writes_suppressed);

  // With the kept settings gone the imported ids are null, and a selection that is not a string,
  // here 7, reads as no selection instead of failing.
  core.settings.kept.clear();
  core.settings.selected = core::parse_json(R"({"codex":7})").value();
  context = catalog_context(core, false);
  EXPECT_TRUE(context.imported_model_ids.is_null());
  EXPECT_EQ(context.selected_codex_connection, "");
  EXPECT_FALSE(context.tracing);
}

}  // namespace
}  // namespace qv::catalog
