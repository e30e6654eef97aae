/*
 * Checks the client catalogue as data and then the lookup in it. The compressed copy must unpack
 * to the plain copy, the parsed rows must have their required fields, and a row is found by its id
 * alone.
 */
#include "clients/client_catalog.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/json.hpp"
#include "core/json_access.hpp"

namespace qv::clients {
namespace {

namespace json = boost::json;

TEST(ClientCatalog, BothCopiesHoldTheSameRows) {
  auto compressed = client_catalog_text();
  ASSERT_TRUE(compressed) << compressed.error();
  // The copies are compared as text, so an edit to a row, even to its spacing, has to reach both.
  EXPECT_EQ(*compressed, client_catalog_plain_text());

  auto catalogue = client_catalog();
  ASSERT_TRUE(catalogue) << catalogue.error();
  ASSERT_EQ(catalogue->size(), 36u);
  std::set<std::string> ids;
  std::set<std::string> unmanaged;
  for (const json::value& row : *catalogue) {
    const std::string id = core::json_str(row, "id");
    SCOPED_TRACE(id);
    // insert reports false in second when the id is already in the set, which exposes a duplicate
    // row.
    EXPECT_TRUE(ids.insert(id).second) << "listed twice";
    EXPECT_FALSE(core::json_str(row, "label").empty());
    EXPECT_FALSE(core::json_str(row, "icon").empty());
    EXPECT_TRUE(core::json_str(row, "url").starts_with("https://"));
    const json::value* managed = core::member(row, "modelManagement");
    // The flag must be present as a real boolean. The assertion ends the test here, since the next
    // line reads through the pointer.
    ASSERT_TRUE(managed != nullptr && managed->is_bool());
    if (!managed->get_bool()) unmanaged.insert(id);
    if (const json::value* download = core::member(row, "downloadLabel")) {
      EXPECT_TRUE(download->is_string());
    }
  }
  // Order is pinned at three places: the first row, the seventh and the last.
  EXPECT_EQ(core::json_str(catalogue->front(), "id"), "codex");
  EXPECT_EQ(core::json_str((*catalogue)[6], "id"), "codex-cli");
  EXPECT_EQ(core::json_str(catalogue->back(), "id"), "lmstudio-app");
  // Both sides are sorted sets, so moving rows does not matter here, but changing a flag does.
  EXPECT_EQ(unmanaged, (std::set<std::string>{"zcode", "minimax-code", "cursor", "windsurf", "trae", "cursor-cli",
                                              "antigravity-cli", "openchamber", "t3-code", "cherry-studio",
                                              "ollama-app", "lmstudio-app"}));
}

TEST(ClientCatalog, RowsAreFoundByTheirExactId) {
  auto catalogue = client_catalog();
  ASSERT_TRUE(catalogue);
  const json::object* row = find_catalog_row(*catalogue, "codex-cli");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(core::json_str(json::value(*row), "label"), "Codex CLI");
  // Matching neither folds case nor trims blanks, and an empty id finds nothing.
  EXPECT_EQ(find_catalog_row(*catalogue, "Codex-CLI"), nullptr);
  EXPECT_EQ(find_catalog_row(*catalogue, "codex "), nullptr);
  EXPECT_EQ(find_catalog_row(*catalogue, ""), nullptr);
}

}  // namespace
}  // namespace qv::clients
