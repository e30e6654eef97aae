// The layout-keeping reader is checked against an independent TOML library: both must
// read the same values from every fixture and from every document the editor writes.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "core/json.hpp"
#include "core/toml_document.hpp"
#include "core/toml_helpers.hpp"

namespace qv::core {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Recursively turns a toml++ node into the JSON shape that ours_to_json gives for the same
// document, so that both readings can be compared as text. The as_... calls return null for a node
// of another type, so the first match decides, and whatever is left after the boolean is a date or
// a time.
json::value reference_to_json(const toml::node& node) {
  if (auto* table = node.as_table()) {
    json::object out;
    for (const auto& [key, value] : *table) out[std::string(key.str())] = reference_to_json(value);
    return out;
  }
  if (auto* array = node.as_array()) {
    json::array out;
    for (const auto& element : *array) out.push_back(reference_to_json(element));
    return out;
  }
  if (auto* text = node.as_string()) return json::value(text->get());
  if (auto* integer = node.as_integer()) return json::value(integer->get());
  if (auto* number = node.as_floating_point()) {
    // JSON has no infinity or NaN, so these floats become null, as they must on the other side
    // too. The comparison therefore cannot tell inf, -inf and nan apart.
    if (!std::isfinite(number->get())) return nullptr;
    return json::value(number->get());
  }
  if (auto* flag = node.as_boolean()) return json::value(flag->get());
  std::ostringstream printed;
  if (auto* date = node.as_date()) printed << *date;
  if (auto* time = node.as_time()) printed << *time;
  if (auto* date_time = node.as_date_time()) printed << *date_time;
  // One of the three pointers above was set, so the stream holds one printed value. The wrapping
  // object keeps a date distinct from a string with the same characters.
  return json::object{{"datetime", printed.str()}};
}

// Like toml_to_json, but arrays of tables are kept so that they are compared too.
json::value ours_to_json(const TomlItem& item) {
  if (item.kind() == TomlItem::Kind::array_of_tables) {
    json::array out;
    for (const auto& table : item.tables()) out.push_back(ours_to_json(*table));
    return out;
  }
  if (item.is_table_like()) {
    json::object out;
    for (const auto& [key, member] : item.members()) out[key] = ours_to_json(*member);
    return out;
  }
  // Arrays of tables and tables have returned by now, so the item holds a plain value and the
  // pointer can be dereferenced.
  return toml_value_to_json(*item.value());
}

// ASSERT_TRUE and FAIL return from this function alone, which is why it must be void; the calling
// test goes on with its next document.
void expect_same_reading(const std::string& text, const std::string& label) {
  auto ours = TomlDocument::parse(text);
  ASSERT_TRUE(ours.has_value()) << label << ": " << ours.error();
  toml::table reference;
  try {
    reference = toml::parse(text);
  } catch (const toml::parse_error& error) {
    FAIL() << label << ": " << error.description() << "\n" << text;
  }
  // Comparing written JSON also compares number types: a float 2.0 and an integer 2 give different
  // text.
  EXPECT_EQ(write_json(ours_to_json(ours->root())), write_json(reference_to_json(reference)))
      << label << "\n" << text;
}

// Binary mode keeps carriage returns, which the CRLF fixture depends on.
std::string fixture(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TomlCrossCheck, FixturesAndEditedDocumentsReadTheSame) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(QV_FIXTURE_DIR) / "toml")) {
    if (entry.path().extension() != ".toml") continue;
    ++files;
    std::string name = entry.path().filename().string();
    std::string text = fixture(entry.path());
    expect_same_reading(text, name);

    auto document = TomlDocument::parse(text);
    ASSERT_TRUE(document.has_value());
    // The edits pile up on one document, so each check also covers the earlier changes. The first
    // string holds quotes, a backslash and a line break to exercise escaping.
    const std::pair<TomlPath, TomlValue> edits[] = {
        {{"model"}, TomlValue::string("edited \"model\"\\\n")},
        {{"model_providers", "qel_vask", "base_url"}, TomlValue::string("http://127.0.0.1:45233/v1")},
        {{"model_providers", "qel_vask", "wire_api"}, TomlValue::string("responses")},
        {{"model_providers", "local", "env_key"}, TomlValue::string("LOCAL_KEY")},
        {{"model_providers", "azure", "query_params", "extra"}, TomlValue::integer(-3)},
        {{"profiles", "qel", "model"}, TomlValue::string("m")},
        {{"mcp_servers", "docs", "env", "NEW"}, TomlValue::boolean(false)},
        {{"features", "web_search"}, TomlValue::floating(0.25)},
        {{"tui", "notifications"}, *TomlValue::from_json(json::array{"a", 1})},
    };
    for (const auto& [path, value] : edits) {
      auto done = document->set(path, value);
      ASSERT_TRUE(done.has_value()) << name << ": " << done.error();
      expect_same_reading(document->print(), name + " after an edit");
    }
    // The result of remove is ignored because a fixture may lack the path; the document must still
    // read the same.
    for (const TomlPath& path : {TomlPath{"model_providers", "azure", "env_key"}, TomlPath{"profiles", "fast"},
                                 TomlPath{"projects"}, TomlPath{"model_providers", "local", "name"}}) {
      document->remove(path);
      expect_same_reading(document->print(), name + " after a removal");
    }
  }
  // Without this minimum, an empty fixture directory would let the test pass with nothing
  // compared.
  EXPECT_GE(files, 5);
}

// Both readers accept and refuse the same cuts of every fixture, and the same
// fixtures with one byte taken out.
TEST(TomlCrossCheck, DamagedFixturesAreAcceptedAndRefusedAlike) {
  for (const auto& entry : fs::directory_iterator(fs::path(QV_FIXTURE_DIR) / "toml")) {
    if (entry.path().extension() != ".toml") continue;
    std::string text = fixture(entry.path());
    std::vector<std::string> variants;
    // A text of n bytes gives n + 1 cuts, from empty to whole, and n texts with a gap: three bytes
    // make seven variants.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) variants.push_back(text.substr(0, cut));
    for (std::size_t gap = 0; gap < text.size(); ++gap) variants.push_back(text.substr(0, gap) + text.substr(gap + 1));
    for (const auto& part : variants) {
      bool reference_accepts = true;
      try {
        (void)toml::parse(part);
      } catch (const toml::parse_error&) {
        reference_accepts = false;
      }
      // Acceptance alone is compared here; values are left to expect_same_reading.
      EXPECT_EQ(TomlDocument::parse(part).has_value(), reference_accepts)
          << entry.path().filename() << ":\n" << part;
    }
  }
}

}  // namespace
}  // namespace qv::core
