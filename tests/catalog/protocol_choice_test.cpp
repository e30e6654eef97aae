/*
 * Checks how the upstream protocol for a request is chosen, from the raw protocol names in a
 * catalog entry up to the cache file on disk. The first tests use pure functions: names are
 * normalised, one is picked from a list, and an entry falls back to the connection setting. The
 * CachedCatalog tests then go through a stored file, which counts only when its identity matches
 * the connection's address and key. The last two add a ModelCacheWatch, under which reads come
 * from memory, and check that outside edits and the program's own writes are both followed.
 */
#include "catalog/protocol_choice.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "catalog/catalog_identity.hpp"
#include "catalog/model_cache_file.hpp"
#include "catalog/model_cache_reader.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace qv::catalog {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Reports bad JSON as a test failure and goes on with null, so the remaining checks still run.
json::value parsed(std::string_view text) {
  auto value = core::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::value();
}

// Case, outer spaces, underscores and trailing slashes do not matter: " Chat_Completions/ "
// becomes "chat-completions". "responses" and "openai-responses" are the same protocol and are
// listed once, while 42 and "grpc" are dropped.
TEST(ProtocolNames, AreNormalisedInOrderOfFirstAppearance) {
  EXPECT_EQ(normalize_protocols(parsed(R"([" Chat_Completions/ ","/V1/Messages","responses","openai-responses",42,"grpc"])")),
            (Names{"chat-completions", "anthropic-messages", "openai-responses"}));
  EXPECT_EQ(normalize_protocols(parsed(R"(["generateContent","/v1/chat/completions//","ANTHROPIC"])")),
            (Names{"gemini", "chat-completions", "anthropic-messages"}));
  // Only an array counts as a list. A single string or an object gives no names, even if a known
  // name is inside.
  EXPECT_EQ(normalize_protocols(parsed(R"("responses")")), Names{});
  EXPECT_EQ(normalize_protocols(parsed(R"({"a":"responses"})")), Names{});
  EXPECT_TRUE(protocol_list_contains(parsed(R"([1,"gemini"])"), "gemini"));
  EXPECT_FALSE(protocol_list_contains(parsed(R"("gemini")"), "gemini"));
}

// A client that asks for messages gets them when they are listed. Any other client gets responses
// first, then messages, then chat completions: ["chat-completions","anthropic-messages"] asked
// with "responses" gives "anthropic-messages". Gemini alone gives no choice, even to a client
// asking for it. The list says "openai-responses", but the answer is "responses".
TEST(ProtocolChoice, PrefersMessagesOnlyForMessagesClients) {
  struct Case {
    const char* list;
    const char* requested;
    std::optional<std::string> picked;
  };
  const Case cases[] = {
      {R"(["anthropic-messages","openai-responses"])", "anthropic-messages", "anthropic-messages"},
      {R"(["anthropic-messages","openai-responses"])", "responses", "responses"},
      {R"(["anthropic-messages","openai-responses"])", "chat-completions", "responses"},
      {R"(["chat-completions","anthropic-messages"])", "responses", "anthropic-messages"},
      {R"(["chat-completions"])", "anthropic-messages", "chat-completions"},
      {R"(["gemini"])", "gemini", std::nullopt},
      {R"([])", "responses", std::nullopt},
      {R"("openai-responses")", "responses", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_upstream_protocol(parsed(c.list), c.requested), c.picked) << c.list << " " << c.requested;
  }
}

// Declared protocols are tried, and if none can be used, as with ["gemini"], the connection
// setting answers; an empty setting means "responses". With the endpoints ["anthropic","openai"]
// the official protocols decide, so even a messages client gets "responses". The string "true"
// does not count as a declaration.
TEST(ProtocolChoice, EntryFallsBackToTheConnectionSetting) {
  struct Case {
    const char* setting;
    const char* entry;  // nullptr: no entry
    const char* requested;
    const char* answer;
  };
  const Case cases[] = {
      {"", nullptr, "anthropic-messages", "responses"},
      {"chat-completions", nullptr, "responses", "chat-completions"},
      {"chat-completions", R"({"protocolsDeclared":true,"protocols":["gemini"]})", "responses", "chat-completions"},
      {"", R"({"protocolsDeclared":true,"protocols":["anthropic-messages","openai-responses"]})", "anthropic-messages",
       "anthropic-messages"},
      // Undeclared protocols are not read; an Anthropic-only endpoint decides for every client.
      {"", R"({"protocols":["openai-responses"],"catalogEndpoints":["anthropic"]})", "responses", "anthropic-messages"},
      {"chat-completions",
       R"({"catalogEndpoints":["anthropic","openai"],"officialProtocols":["openai-responses"]})", "anthropic-messages",
       "responses"},
      {"chat-completions", R"({"catalogEndpoints":[],"officialProtocols":["anthropic-messages"]})", "responses",
       "anthropic-messages"},
      {"chat-completions", R"({"protocolsDeclared":"true","protocols":["openai-responses"]})", "responses",
       "chat-completions"},
  };
  for (const auto& c : cases) {
    // The pointer passed below refers to this value, so it has to live through the call.
    // get_object does not check the kind, which means that every entry in the table must be a JSON
    // object or nullptr.
    json::value entry = c.entry ? parsed(c.entry) : json::value();
    EXPECT_EQ(entry_upstream_protocol(c.setting, c.entry ? &entry.get_object() : nullptr, c.requested), c.answer)
        << (c.entry ? c.entry : "(no entry)") << " " << c.requested;
  }
}

// Supplies a connection c1 and the text of a cache file for it. The connection's setting is
// "chat-completions", which the first "m" entry does not list, so that answer shows that the
// stored entry was not used.
class CachedCatalog : public ::testing::Test {
 protected:
  static constexpr const char* kBase = "https://api.example.com/v1";
  static constexpr const char* kKey = "sk-one";

  CatalogConnection connection(std::string_view key = kKey) const {
    return {"c1", kBase, key, "auto", "chat-completions"};
  }

  // Identity and adapter are parameters because the tests vary them. The entries hold "m" twice
  // and "M" once, which makes both the first-wins rule and case sensitivity visible.
  std::string cache_text(std::string_view identity, std::string_view adapter = "auto") const {
    json::object file{{"version", 3},
                      {"connectionId", identity},
                      {"baseUrl", kBase},
                      {"adapter", adapter},
                      {"entries", parsed(R"([{"id":"m","protocolsDeclared":true,
                                                "protocols":["anthropic-messages","openai-responses"]},
                                               {"id":"m","protocolsDeclared":true,"protocols":["chat-completions"]},
                                               {"id":"M","protocolsDeclared":true,"protocols":["openai-responses"]}])")}};
    return core::write_json(file);
  }

  // The text is complete before the rename, and both names are in one folder, so a reader finds
  // the old file or the new one but no half-written text.
  void write_cache(const std::string& text) const {
    const auto path = model_cache_file_name(dir_.path(), "c1");
    const auto temporary = dir_.path() / "cache.tmp";
    qv::test::write_text(temporary, text);
    std::filesystem::rename(temporary, path);  // the way the guarded writer replaces it
  }

  qv::test::TempDir dir_;
};

TEST_F(CachedCatalog, ChoosesFromTheEntryOfTheCurrentIdentity) {
  // Stores an adapter that differs from the connection's "auto", while the identity matches.
  write_cache(cache_text(catalog_identity(kBase, kKey), "chat-completions"));
  // The adapter is not compared for the protocol; the first entry of an id wins, case-sensitively.
  EXPECT_EQ(catalog_model_protocol(dir_.path(), connection(), "m", "anthropic-messages"), "anthropic-messages");
  EXPECT_EQ(catalog_model_protocol(dir_.path(), connection(), "m", "responses"), "responses");
  // An unknown model and a request without a model both end at the connection setting.
  EXPECT_EQ(catalog_model_protocol(dir_.path(), connection(), "unknown", "responses"), "chat-completions");
  EXPECT_EQ(catalog_model_protocol(dir_.path(), connection(), std::nullopt, "responses"), "chat-completions");
  auto entry = find_cached_model_entry(dir_.path(), connection(), "M");
  ASSERT_TRUE(entry);
  EXPECT_EQ(core::write_json(entry->at("protocols")), R"(["openai-responses"])");

  // A new key makes the stored catalog foreign until it is fetched again.
  EXPECT_EQ(catalog_model_protocol(dir_.path(), connection("sk-two"), "m", "anthropic-messages"), "chat-completions");
  EXPECT_FALSE(find_cached_model_entry(dir_.path(), connection("sk-two"), "m"));
}

// The damaged texts are broken JSON, an array at the root and an identity that is not a string.
// Each gives no entry instead of an error.
TEST_F(CachedCatalog, DamagedOrOversizedFilesGiveNothing) {
  for (std::string text : {std::string("{not json"), std::string("[1,2]"), std::string(R"({"connectionId":7})")}) {
    write_cache(text);
    EXPECT_FALSE(find_cached_model_entry(dir_.path(), connection(), "m")) << text;
  }
  // Past what the guarded writer can write, the file is not read at all.
  std::string large = cache_text(catalog_identity(kBase, kKey));
  // Pads the file to 67,108,865 bytes, one past the limit. Trailing spaces leave the JSON valid,
  // so only the size can be the reason that the setting answers.
  large.append(64 * 1024 * 1024 + 1 - large.size(), ' ');
  write_cache(large);
  EXPECT_EQ(catalog_model_protocol(dir_.path(), connection(), "m", "anthropic-messages"), "chat-completions");
  // One byte less is exactly the limit, and the same catalog is read.
  large.resize(64 * 1024 * 1024);
  write_cache(large);
  EXPECT_EQ(catalog_model_protocol(dir_.path(), connection(), "m", "anthropic-messages"), "anthropic-messages");
}

// A watched folder answers from memory and still follows every replacement and removal.
TEST_F(CachedCatalog, WatchedFolderFollowsRewrites) {
  write_cache(cache_text(catalog_identity(kBase, kKey)));
  ModelCacheWatch watch(dir_.path());
  ASSERT_TRUE(watch.active());
  auto first = model_cache_snapshot(dir_.path(), "c1");
  ASSERT_TRUE(first);
  // Compares the pointers and not the contents, so a second parse with equal data would fail here.
  EXPECT_EQ(model_cache_snapshot(dir_.path(), "c1"), first) << "a second read parses the file again";

  // The watch follows a change some time after the write, so the condition is polled for about two
  // seconds, 200 times 10 ms. done() is asked once more at the end, and its answer is the result.
  auto wait_until = [&](auto done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  // The new file belongs to the key "sk-two", so for the first key the entry disappears once the
  // change has been seen.
  write_cache(cache_text(catalog_identity(kBase, "sk-two")));
  EXPECT_TRUE(wait_until([&] { return !find_cached_model_entry(dir_.path(), connection(), "m"); }));
  EXPECT_TRUE(find_cached_model_entry(dir_.path(), connection("sk-two"), "m"));

  // A plain rewrite in place is seen once the writer closes the file.
  qv::test::write_text(model_cache_file_name(dir_.path(), "c1"), cache_text(catalog_identity(kBase, kKey)));
  EXPECT_TRUE(wait_until([&] { return find_cached_model_entry(dir_.path(), connection(), "m").has_value(); }));

  std::filesystem::remove(model_cache_file_name(dir_.path(), "c1"));
  // After the removal the snapshot has to become null; the catalog in memory must not outlive its
  // file.
  EXPECT_TRUE(wait_until([&] { return model_cache_snapshot(dir_.path(), "c1") == nullptr; }));
}

// A catalog the program itself writes is what the very next request reads: the
// watch reports the change only after it has read and parsed the whole file, and
// a request in between must not be served the catalog that was replaced.
TEST_F(CachedCatalog, TheProgramsOwnRewriteIsReadAtOnce) {
  ModelCacheWatch watch(dir_.path());
  ASSERT_TRUE(watch.active());
  CatalogContext context;
  context.data_folder = dir_.path();
  // Address and key must equal those in connection(), or the written file would carry another
  // identity and each lookup would give the setting.
  core::Provider provider;
  provider.id = "c1";
  provider.base_url = kBase;
  provider.bearer_token = kKey;
  provider.adapter = "auto";
  provider.codex_api_format = "chat-completions";
  // Many other models make every rewrite take the watch a while to follow.
  json::array others;
  // These entries come before "m", so the lookup also has to get past 2000 others.
  for (int i = 0; i < 2000; ++i) {
    others.push_back(json::object{{"id", "other-" + std::to_string(i)}, {"protocols", json::array{"chat-completions"}}});
  }
  // The declared protocol alternates, so each round expects a different answer from the one before
  // and a leftover catalog cannot pass by chance.
  for (const char* declared : {"openai-responses", "anthropic-messages", "openai-responses", "anthropic-messages"}) {
    SCOPED_TRACE(declared);
    json::array entries = others;
    entries.push_back(json::object{{"id", "m"}, {"protocolsDeclared", true}, {"protocols", json::array{declared}}});
    ASSERT_TRUE(write_model_cache_file(context, provider, entries));
    // A catalog's "openai-responses" is answered as "responses"; "anthropic-messages" keeps its
    // name.
    const std::string expected = std::string_view(declared) == "openai-responses" ? "responses" : declared;
    // Asked directly after the write and without polling, since a wait here would hide a stale
    // answer.
    EXPECT_EQ(catalog_model_protocol(dir_.path(), connection(), "m", "anthropic-messages"), expected);
  }
  // An outside edit is still followed through the watch.
  write_cache(cache_text(catalog_identity(kBase, "sk-two")));
  // This change comes from outside the writer, so the test may wait for it, here for up to about
  // five seconds.
  for (int i = 0; i < 500 && find_cached_model_entry(dir_.path(), connection(), "m"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(find_cached_model_entry(dir_.path(), connection(), "m"));
}

}  // namespace
}  // namespace qv::catalog
