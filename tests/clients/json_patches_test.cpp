/*
 * Checks how pairs of path and value become one entry describing a planned file change: the old
 * text, the new text and, for each patch, what stood at its path before. The file on disk is left
 * alone. json_value_at, the lookup into a parsed document, is tested first.
 */
#include "clients/json_patches.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "clients/messages.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace json = boost::json;

json::value parsed(std::string_view text) { return *core::parse_json(text); }

// The result points into the given document, and the empty path gives the document itself. A
// stored null yields a pointer to a null value, which differs from the nullptr returned for a
// missing member.
TEST(JsonValueAt, WalksObjectsOnly) {
  json::value doc = parsed(R"({"a":{"b":null},"s":"x"})");
  EXPECT_EQ(json_value_at(doc, {}), &doc);
  ASSERT_NE(json_value_at(doc, {"a", "b"}), nullptr);
  EXPECT_TRUE(json_value_at(doc, {"a", "b"})->is_null());
  EXPECT_EQ(json_value_at(doc, {"s", "x"}), nullptr);
  EXPECT_EQ(json_value_at(doc, {"a", "c"}), nullptr);
}

// The patches are applied in turn, starting from the text `{}`. The second member is inserted
// after the first one's nested objects, hence the comma on a line of its own.
TEST(ApplyJsonPatches, MissingFileStartsFromAnEmptyObject) {
  test::TempDir dir;
  auto entry = apply_json_patches(dir / "opencode.json", {{{"provider", "qel_vask", "name"}, "Qel Vask"},
                                                          {{"model"}, "qel_vask/m"}});
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(core::write_json(*entry),
            core::write_json(parsed(R"({
      "before": "{}", "beforeExisted": false, "env": false,
      "content": "{\n  \"provider\": {\n  \"qel_vask\": {\n  \"name\": \"Qel Vask\"\n}\n}\n,\n  \"model\": )"
                             R"(\"qel_vask/m\"\n}",
      "file": ")" + (dir / "opencode.json").string() + R"(",
      "patches": [
        {"before": null, "existed": false, "managed": "Qel Vask", "path": ["provider", "qel_vask", "name"]},
        {"before": null, "existed": false, "managed": "qel_vask/m", "path": ["model"]}
      ]})")));
  EXPECT_FALSE(std::filesystem::exists(dir / "opencode.json"));
}

TEST(ApplyJsonPatches, BeforeDescribesTheFileAsRead) {
  test::TempDir dir;
  const std::string text = "{\n  // mine\n  \"model\": null,\n  \"keep\": [1, 2,],\n}\n";
  test::write_text(dir / "c.json", text);
  // Two patches hit the same path and the third replaces the whole document. Each records `before`
  // from the file as read, so the second reports null and not `first`, and a member holding null
  // counts as existing.
  auto entry = apply_json_patches(dir / "c.json", {{{"model"}, "first"}, {{"model"}, "second"}, {{}, {{"b", 1}}}});
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->at("before").as_string(), text);
  EXPECT_EQ(entry->at("beforeExisted"), true);
  EXPECT_EQ(entry->at("content"), R"({"b":1})");
  const auto& patches = entry->at("patches").as_array();
  ASSERT_EQ(patches.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(patches[i].at("before"), nullptr) << i;
    EXPECT_EQ(patches[i].at("existed"), true) << i;
  }
  EXPECT_EQ(patches[1].at("managed"), "second");
  EXPECT_EQ(patches[2].at("path"), json::array());
  EXPECT_EQ(patches[2].at("before"), parsed(R"({"keep":[1,2],"model":null})"));
  EXPECT_EQ(test::read_text(dir / "c.json"), text);
}

TEST(ApplyJsonPatches, FailuresPassTheirMessagesThrough) {
  test::TempDir dir;
  test::write_text(dir / "bad.json", "{\"a\":1 /*");
  EXPECT_EQ(apply_json_patches(dir / "bad.json", {{{"a"}, 2}}).error(), msg::kJsoncUnclosedComment);
  test::write_text(dir / "str.json", R"({"a":"s"})");
  EXPECT_EQ(apply_json_patches(dir / "str.json", {{{"a", "b"}, 2}}).error(), msg::kJsoncNotObject);
  // The link is refused although the same patch would fit its target; no particular message is
  // pinned.
  std::filesystem::create_symlink(dir / "str.json", dir / "link.json");
  EXPECT_FALSE(apply_json_patches(dir / "link.json", {{{"a"}, 2}}));
}

}  // namespace
}  // namespace qv::clients
