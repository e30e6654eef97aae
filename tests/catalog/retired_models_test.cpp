/*
 * Checks how an upstream error is recognised as meaning that a model is retired, and how that
 * finding is kept as an expiring mark in a JSON file. Recording classifies the error and writes
 * the mark under a digest of connection id, identity and model; loading recomputes the digests for
 * a model list and sets runtimeRetired on matches that have not lapsed. Tests that touch the file
 * share a fixture with a temporary directory of its own for each test. Damaged files must make
 * both operations fail and stay as they were.
 */
#include "catalog/retired_models.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_identity.hpp"
#include "catalog/messages.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "support/temp_dir.hpp"

namespace qv::catalog {
namespace {

namespace json = boost::json;

json::value js(std::string_view text) { return core::parse_json(text).value(); }

// Qualifies through its message alone, having no error code, so the status passed along with it
// decides whether a mark is written.
const json::value kRetiredBody = js(R"({"error":{"message":"The model gpt-x has been deprecated"}})");

// A fitting status is required, and then either the code or the message is enough. Signs of a
// billing problem win over both: "insufficient_quota", "credits" or "余额不足" turn an otherwise
// matching error into false, so a lack of funds does not mark a model as retired.
TEST(RetiredModelError, ClassifiesUpstreamErrors) {
  const std::string gap78(78, 'x');  // with the blanks around it, 80 characters
  struct Case {
    const char* name;
    unsigned status;
    // An owned string, because the rows that test the distance limit are put together at run time.
    std::string body;
    bool retired;
  };
  // At most 80 characters may stand between "model" and the verb phrase. "model " plus 78 letters
  // plus a blank gives 1 + 78 + 1 = 80 and matches; putting one more "x" in front makes 81 and
  // does not.
  const Case cases[] = {
      {"pattern", 404,
       R"({"error":{"code":"model_not_found","message":"The model gpt-x has been deprecated"}})", true},
      {"other status", 500,
       R"({"error":{"code":"model_not_found","message":"The model gpt-x has been deprecated"}})", false},
      {"410 and 422 qualify", 410, R"({"error":{"message":"Model m was retired."}})", true},
      {"422", 422, R"({"error":{"message":"this model is now sunset"}})", true},
      {"quota veto", 400, R"({"error":{"code":"insufficient_quota","message":"The model was retired"}})", false},
      {"credit veto", 400, R"({"error":{"message":"The model was retired; buy credits"}})", false},
      {"chinese veto", 400, R"({"error":{"message":"model is retired 余额不足"}})", false},
      {"type code, empty message", 400, R"({"error":{"type":"model_retired","message":""}})", true},
      {"code upper case", 404, R"({"error":{"code":"Model_Sunset"}})", true},
      {"wrapped response error", 400, R"({"response":{"error":{"message":"The model gpt-x has been deprecated"}}})",
       true},
      {"error not an object, wrapped one read", 404,
       R"({"error":"x","response":{"error":{"code":"model_decommissioned"}}})", true},
      {"80 characters between", 404, R"({"error":{"message":"model )" + gap78 + R"( is deprecated"}})", true},
      {"81 characters between", 404, R"({"error":{"message":"model x)" + gap78 + R"( is deprecated"}})", false},
      // Characters, not bytes: 80 two-byte letters still fit.
      {"80 non-ASCII characters between", 404,
       R"({"error":{"message":"model )" + [] {
         std::string s;
         // Each "é" takes two bytes in UTF-8, so with the two blanks the gap is 158 bytes but 80
         // characters; a limit counted in bytes would fail this row.
         for (int i = 0; i < 78; ++i) s += "é";
         return s;
       }() + R"( is deprecated"}})",
       true},
      {"word boundary", 404, R"({"error":{"message":"supermodel has been retired"}})", false},
      {"verb must follow", 404, R"({"error":{"message":"model deprecated"}})", false},
      {"no error object", 404, R"({"message":"The model gpt-x has been deprecated"})", false},
      {"not found only", 404, R"({"error":{"code":"model_not_found","message":"no such model"}})", false},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, as the bodies alone are hard to tell apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_retired_model_error(c.status, js(c.body)), c.retired);
  }
}

TEST(RetiredModelKey, DigestsConnectionIdentityAndModel) {
  // The length 14 is 2 + 1 + 5 + 1 + 5, counting the two NUL separators. Without it the string
  // would end at the first NUL and hold only "c1". The separators keep the parts apart, so that
  // moving a letter from one part to the next changes the key.
  EXPECT_EQ(retired_model_key("c1", "ident", "gpt-x"), core::sha256_hex(std::string("c1\0ident\0gpt-x", 14)));
  EXPECT_EQ(retired_models_path("/data"), std::filesystem::path("/data/retired-models.json"));
}

// GoogleTest builds a new fixture object for each test, so no marks carry over from one test to
// another.
class RetiredModels : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return retired_models_path(dir.path()); }
  json::value document() const { return js(qv::test::read_text(file())); }
  // Returns 0 when the mark or its expiry is missing, so tests can compare numbers without first
  // checking for presence.
  std::uint64_t expiry(std::string_view model, std::string_view identity = "ident") const {
    // Held in a local because at_path returns a pointer into the document, which must outlive the
    // read.
    const json::value doc = document();
    return core::as_unsigned(core::at_path(doc, {"entries", retired_model_key("c1", identity, model), "expiresAt"}))
        .value_or(0);
  }

  qv::test::TempDir dir;
};

TEST_F(RetiredModels, RecordingMarksForSevenDaysAndAgainMovesTheExpiry) {
  const std::string key = retired_model_key("c1", "ident", "gpt-x");
  const std::string lapsed = retired_model_key("c1", "ident", "old");
  const std::uint64_t now = core::now_unix_ms();
  // Starts with a mark for "gpt-x" that has one second left and a mark for "old" that ran out long
  // ago, so a single recording has to renew one and drop the other.
  qv::test::write_text(file(), R"({"version":1,"entries":{")" + key + R"(":{"expiresAt":)" +
                                   std::to_string(now + 1000) + R"(},")" + lapsed + R"(":{"expiresAt":1}}})");

  // The clock is read inside the call, so the exact expiry is unknown; readings on both sides give
  // the range it must fall into.
  const std::uint64_t before = core::now_unix_ms();
  ASSERT_TRUE(record_retired_model(dir.path(), "c1", "ident", "gpt-x", 404, kRetiredBody, false));
  const std::uint64_t after = core::now_unix_ms();

  const json::value doc = document();
  EXPECT_EQ(core::at_path(doc, {"version"})->as_int64(), 1);
  // The old expiry was only now + 1000, so this bound also proves that the mark was moved and not
  // left alone.
  EXPECT_GE(expiry("gpt-x"), before + kRetiredMarkMs);
  EXPECT_LE(expiry("gpt-x"), after + kRetiredMarkMs);
  EXPECT_EQ(core::at_path(doc, {"entries", lapsed}), nullptr);  // the lapsed mark is pruned
  // Renewal replaces the entry under the same key and does not add a second one.
  EXPECT_EQ(core::at_path(doc, {"entries"})->as_object().size(), 1u);
}

TEST_F(RetiredModels, OnlyARetiredErrorOrAClearTouchesTheFile) {
  // Calls with nothing to record still succeed: a status that does not qualify, a clear without a
  // file, and an empty connection id, identity or model. None of them may create the file.
  ASSERT_TRUE(record_retired_model(dir.path(), "c1", "ident", "gpt-x", 500, kRetiredBody, false));
  ASSERT_TRUE(record_retired_model(dir.path(), "c1", "ident", "gpt-x", 200, json::value(), true));
  ASSERT_TRUE(record_retired_model(dir.path(), "", "ident", "gpt-x", 404, kRetiredBody, false));
  ASSERT_TRUE(record_retired_model(dir.path(), "c1", "", "gpt-x", 404, kRetiredBody, false));
  ASSERT_TRUE(record_retired_model(dir.path(), "c1", "ident", "", 404, kRetiredBody, false));
  EXPECT_FALSE(std::filesystem::exists(file()));

  ASSERT_TRUE(record_retired_model(dir.path(), "c1", "ident", "gpt-x", 404, kRetiredBody, false));
  ASSERT_TRUE(record_retired_model(dir.path(), "c1", "ident", "gpt-y", 404, kRetiredBody, false));
  // The last argument asks for the mark to be cleared; only the entry for "gpt-x" goes, and
  // "gpt-y" keeps its expiry.
  ASSERT_TRUE(record_retired_model(dir.path(), "c1", "ident", "gpt-x", 200, json::value(), true));
  EXPECT_EQ(expiry("gpt-x"), 0u);
  EXPECT_NE(expiry("gpt-y"), 0u);
}

// Each recording reads, changes and rewrites the same file. If two of them overlapped, the later
// write would lose the other's mark and the final count would fall below 16.
TEST_F(RetiredModels, ParallelRecordingsKeepEveryMark) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([this, i] {
      auto done = record_retired_model(dir.path(), "c1", "ident", "m" + std::to_string(i), 404, kRetiredBody, false);
      EXPECT_TRUE(done) << done.error();
    });
  }
  // All threads must finish before the file is read, and before the fixture they use through this
  // is destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(core::at_path(document(), {"entries"})->as_object().size(), 16u);
}

TEST_F(RetiredModels, DamagedFilesAreRefusedAndKept) {
  struct Case {
    const char* content;
    const char* message;
  };
  // The two messages separate the causes: JSON with the wrong shape is "invalid", while text that
  // does not parse is "corrupt".
  const Case cases[] = {
      {"[]", msg::kRetiredModelsInvalid},
      {R"({"version":1})", msg::kRetiredModelsInvalid},
      {R"({"version":1,"entries":[]})", msg::kRetiredModelsInvalid},
      {"{not json", msg::kRetiredModelsCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    qv::test::write_text(file(), c.content);
    auto recorded = record_retired_model(dir.path(), "c1", "ident", "gpt-x", 404, kRetiredBody, false);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), c.message);
    auto loaded = load_retired_models(dir.path(), "c1", "ident", js(R"([{"id":"gpt-x"}])"));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.message);
    // A refused file must keep its exact content; starting again from an empty document would wipe
    // out whatever it held.
    EXPECT_EQ(qv::test::read_text(file()), c.content);
  }
  // Loading also asks for version 1.
  qv::test::write_text(file(), R"({"version":2,"entries":{}})");
  // The version is checked even though the list has no models to mark.
  auto loaded = load_retired_models(dir.path(), "c1", "ident", js("[]"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), msg::kRetiredModelsInvalid);
}

TEST_F(RetiredModels, LoadingMarksLiveModelsOfThisConnectionOnly) {
  core::Provider connection;
  connection.id = "c1";
  connection.base_url = "https://api.example.com/v1";
  connection.bearer_token = "sk-old";
  // The identity is derived from the connection itself, so the marks recorded here match what
  // load_retired_models computes from the same object.
  const std::string identity = catalog_identity(connection);
  ASSERT_TRUE(record_retired_model(dir.path(), "c1", identity, "gpt-x", 404, kRetiredBody, false));
  // Same identity but another connection id, which shows that the id takes part in the key:
  // "gpt-y" must not be marked for "c1".
  ASSERT_TRUE(record_retired_model(dir.path(), "c2", identity, "gpt-y", 404, kRetiredBody, false));
  // A lapsed mark written by hand is not applied.
  json::value doc = document();
  doc.as_object()["entries"].as_object()[retired_model_key("c1", identity, "gpt-z")] = js(R"({"expiresAt":5})");
  qv::test::write_text(file(), core::write_json(doc));
  const std::string before = qv::test::read_text(file());

  // Two elements arrive with a runtimeRetired flag already set, and the last two have no usable
  // id.
  const json::value entries =
      js(R"([{"id":"gpt-x"},{"id":"gpt-y","runtimeRetired":true},{"id":"gpt-z","runtimeRetired":true},{"name":"no id"},7])");
  auto loaded = load_retired_models(dir.path(), connection, entries);
  ASSERT_TRUE(loaded) << loaded.error();
  // Flags are recomputed and not merely added: stale ones disappear from "gpt-y" and "gpt-z".
  // Elements without an id, even the bare 7, pass through in place.
  EXPECT_EQ(*loaded, js(R"([{"id":"gpt-x","runtimeRetired":true},{"id":"gpt-y"},{"id":"gpt-z"},{"name":"no id"},7])"));
  EXPECT_EQ(qv::test::read_text(file()), before);  // loading never writes

  // A new key makes a new identity, and the old mark no longer reaches the model.
  connection.bearer_token = "sk-new";
  loaded = load_retired_models(dir.path(), connection, entries);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(core::is_true(core::member((*loaded).as_array()[0], "runtimeRetired")));

  // Not an array: given back unchanged.
  loaded = load_retired_models(dir.path(), connection, js(R"({"id":"gpt-x"})"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, js(R"({"id":"gpt-x"})"));
}

}  // namespace
}  // namespace qv::catalog
