/*
 * Checks the three-way merge that takes managed values back out of a Codex config. Each call
 * passes the current text, the text before tracing and the text tracing wrote, plus the
 * official-mode flag. A managed field that still holds the written value returns to its earlier
 * one, a user's own edits stay, and a managed field with a third value is refused. Expected
 * results are compared as whole strings, so comments, spacing and blank lines count too.
 */
#include "clients/codex_managed_fields.hpp"

#include <gtest/gtest.h>

#include "clients/messages.hpp"
#include "core/start_up_messages.hpp"

namespace qv::clients {
namespace {

// What tracing makes of a file that used its own provider "p".
constexpr const char* kBefore =
    "# my codex\nmodel   = \"gpt-a\"   # favourite\nmodel_provider = \"p\"\n\n[model_providers.p]\nname = \"P\"\n"
    "base_url = \"https://p.example/v1\"\n";
// Differs from kBefore in three places: the model value, the model_provider value, and the
// appended qel_vask table with the blank line ahead of it.
constexpr const char* kManaged =
    "# my codex\nmodel   = \"gpt-b\"   # favourite\nmodel_provider = \"qel_vask\"\n\n[model_providers.p]\nname = \"P\"\n"
    "base_url = \"https://p.example/v1\"\n\n[model_providers.qel_vask]\nname = \"Fake\"\n"
    "base_url = \"http://127.0.0.1:1/v1\"\n";

struct Case {
  const char* name;
  std::string current;
  bool official;
  std::string expected;  // the restored text, or the refusal
  bool refused = false;
};

// Changes the first occurrence only. If the pattern is missing, the test fails but the text comes
// back unchanged, so a stale pattern in a row is reported instead of making replace() throw.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(CheckManagedCodexFields, RestoresManagedFieldsKeepsTheUsersAndRefusesThirdValues) {
  const std::string managed = kManaged;
  // An unedited file gives kBefore byte for byte. Once anything else differs, the blank line that
  // led into the removed qel_vask table remains, which is why those expected texts end with one
  // extra newline.
  const Case cases[] = {
      {"untouched file returns its exact bytes", managed, false, kBefore},
      {"an outside key survives and managed keys return",
       replaced(managed, "# my codex\n", "# my codex\napproval = \"never\"\n"), false,
       "# my codex\napproval = \"never\"\nmodel   = \"gpt-a\"   # favourite\nmodel_provider = \"p\"\n\n"
       "[model_providers.p]\nname = \"P\"\nbase_url = \"https://p.example/v1\"\n\n"},
      {"a managed key set back by hand is no conflict", replaced(managed, "\"gpt-b\"", "\"gpt-a\"") + "\n", false,
       std::string(kBefore) + "\n"},
      {"a third model is refused in the normal mode", replaced(managed, "\"gpt-b\"", "\"gpt-c\""), false,
       msg::kManagedFieldsChanged, true},
      {"the official mode does not manage the model, only the providers' fields",
       replaced(managed, "\"gpt-b\"", "\"gpt-c\""), true,
       "# my codex\nmodel   = \"gpt-c\"   # favourite\nmodel_provider = \"qel_vask\"\n\n[model_providers.p]\n"
       "name = \"P\"\nbase_url = \"https://p.example/v1\"\n\n"},
      {"a third provider address is refused",
       replaced(managed, "http://127.0.0.1:1/v1", "http://elsewhere/v1"), false, msg::kManagedServiceChanged, true},
  };
  for (const Case& c : cases) {
    auto result = check_managed_codex_fields(c.current, kBefore, kManaged, c.official);
    if (c.refused) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.expected) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(*result, c.expected) << c.name;
    }
  }
}

TEST(CheckManagedCodexFields, RemovedAddedKeysAndCreatedTablesGoAway) {
  // Three fields take three paths: model still has the managed "b" and returns to "a", web_search
  // is absent both before and now and so stays absent, and the table that exists only in the
  // managed text is dropped.
  const std::string before = "model = \"a\"\n";
  const std::string managed =
      "model = \"b\"\nweb_search = \"disabled\"\n\n[model_providers.qel_vask]\nname = \"Fake\"\n";
  // The user removed web_search, which tracing had added: current equals before there.
  const std::string current = "model = \"b\"\n\n[model_providers.qel_vask]\nname = \"Fake\"\n";
  auto result = check_managed_codex_fields(current, before, managed, false);
  ASSERT_TRUE(result) << result.error();
  // The blank line that led into the removed table stays.
  EXPECT_EQ(*result, "model = \"a\"\n\n");
}

TEST(CheckManagedCodexFields, KeysEqualBeforeAndAfterTracingAreNeverTouched) {
  const std::string before = "model = \"a\"\nweb_search = \"live\"\n";
  const std::string managed = "model = \"b\"\nweb_search = \"live\"\n";
  // web_search is "live" both before and after tracing, so it does not count as managed and the
  // user's "cached" is kept, while model goes from "b" back to "a".
  auto result = check_managed_codex_fields("model = \"b\"\nweb_search = \"cached\"\n", before, managed, false);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "model = \"a\"\nweb_search = \"cached\"\n");
}

TEST(CheckManagedCodexFields, OfficialModeRestoresTheOwnProvidersAddress) {
  const std::string before = "model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"https://m/v1\" # own\n";
  const std::string managed = "model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"http://127.0.0.1:1/v1\" # own\n";
  // The extra last line makes the current text differ from the managed one, so the address has to
  // be restored field by field. Both the added line and the "# own" comment behind the value must
  // survive.
  auto restored = check_managed_codex_fields(managed + "# later\n", before, managed, true);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, before + "# later\n");

  auto refused = check_managed_codex_fields(
      "model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"https://x/v1\"\n", before, managed, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kManagedServiceChanged);
}

TEST(CheckManagedCodexFields, AnUnparsableTextIsRefused) {
  for (int broken = 0; broken < 3; ++broken) {
    // The texts are rebuilt on each pass so that exactly one is broken: the current one, then the
    // earlier one, then the managed one. In the last pass current equals before, and the broken
    // managed text is still refused.
    std::string texts[3] = {"a = 1\n", "a = 1\n", "a = 2\n"};
    texts[broken] = "a = [";
    auto result = check_managed_codex_fields(texts[0], texts[1], texts[2], false);
    ASSERT_FALSE(result) << broken;
    EXPECT_EQ(result.error(), core::msg::kCodexTomlUnparsable);
  }
}

}  // namespace
}  // namespace qv::clients
