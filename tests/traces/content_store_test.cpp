#include "traces/content_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "support/temp_dir.hpp"
#include "traces/digests.hpp"
#include "traces/messages.hpp"
#include "json_fixture.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;
using test::js;

// A JSON string whose JSON text (quotes included) is exactly `bytes` long.
json::value string_of_text_size(std::size_t bytes, char fill = 'x') { return json::string(std::string(bytes - 2, fill)); }

json::object sample_record() {
  json::object record;
  record["id"] = "trace-1";
  record["request"] = json::object{{"body", json::object{{"a/b~c", string_of_text_size(5000, 'p')}, {"model", "m"}}}};
  json::array events;
  events.push_back(json::object{{"event", "small"}});
  events.push_back(json::object{{"data", std::string(2000, 'd')}, {"event", "big"}});
  record["sse"] = json::object{{"events", std::move(events)}, {"timingBasis", "relative-upstream-chunk-receipt"}};
  record["clientFirstPrompt"] = "héllo " + std::string(1500, 'q');
  record["upstream"] = json::object{{"rawBody", "short"}};
  return record;
}

// A JSON text of `bytes` bytes: a string of letters drawn at random, which compresses badly.
std::string noise_text(std::mt19937_64& random, std::size_t bytes) {
  std::string text = "\"";
  while (text.size() < bytes - 1) text.push_back(static_cast<char>('a' + random() % 26));
  return text + "\"";
}

// The line's text as its members joined give it.
std::string line_text(const std::vector<WrittenMember>& members) {
  std::string text = "{";
  for (const auto& member : members) {
    if (text.size() > 1) text.push_back(',');
    text += member.second;
  }
  return text + "}";
}

sqlite3* open_raw(const fs::path& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  return db;
}

std::int64_t row_count(const fs::path& store) {
  sqlite3* db = open_raw(store);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM content", -1, &stmt, nullptr);
  sqlite3_step(stmt);
  const auto count = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

TEST(ContentStore, LargeValuesComeBackByteForByte) {
  qv::test::TempDir root;
  const fs::path session = root / "session-0123456789abcdef01234567.jsonl";
  const json::object original = sample_record();
  json::object stored = original;
  ASSERT_TRUE(offload_record_content(session, stored).has_value());

  const auto& refs = stored.at("_traceContent").at("refs").as_object();
  EXPECT_EQ(stored.at("_traceContent").at("version"), 1);
  EXPECT_EQ(refs.size(), 3u);
  EXPECT_TRUE(refs.contains("/request/body/a~1b~0c"));
  EXPECT_TRUE(refs.contains("/sse/events/1"));
  EXPECT_TRUE(refs.contains("/clientFirstPrompt"));
  EXPECT_TRUE(stored.at("request").at("body").at("a/b~c").is_null());
  EXPECT_EQ(stored.at("sse").at("events").at(0), js(R"({"event":"small"})"));
  EXPECT_EQ(stored.at("upstream").at("rawBody"), "short");

  const fs::path store = content_store_path(session);
  EXPECT_EQ(store.filename(), "session-0123456789abcdef01234567.content.sqlite");
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The stored line parses back and resolves to exactly the original text.
  auto line = core::parse_json(core::write_json(stored)).value();
  auto restored = resolve_trace_content(session, line);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(core::write_json(*restored), core::write_json(original));

  // A record without a reference table is returned as it is, without a store.
  auto plain = resolve_trace_content(root / "session-none.jsonl", js(R"({"id":"x"})"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, js(R"({"id":"x"})"));
}

TEST(ContentStore, OnlyTextsOfAtLeast1024BytesMove) {
  json::value below = json::object{{"s", string_of_text_size(1023)}};
  json::value at = json::object{{"s", string_of_text_size(1024)}};
  ContentRefs refs;
  ContentBlocks blocks;
  ASSERT_TRUE(offload_trace_content(below, "/request/body", false, refs, blocks).has_value());
  EXPECT_TRUE(refs.empty());
  ASSERT_TRUE(offload_trace_content(at, "/request/body", false, refs, blocks).has_value());
  EXPECT_TRUE(refs.contains("/request/body/s"));
  EXPECT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks.begin()->second.text.size(), 1024u);
}

// The line is built from the record without copying its large values; it must be
// exactly what offloading a whole copy gives, references and blocks included,
// also for values seen before (whose digests are remembered) and for places that
// are missing or sit under something other than an object.
TEST(ContentStore, LineBuiltBesideTheRecordMatchesAnOffloadedCopy) {
  json::object nested = sample_record();
  nested["upstream"] = json::object{{"requestBody", nested.at("request")}, {"rawBody", std::string(3000, 'r')},
                                    {"statusCode", 200}};
  nested["normalizedRequest"] = json::array{std::string(1100, 'n'), json::array{std::string(900, 'm'), 1}, nullptr};
  nested["attemptResponse"] = json::object{{"body", json::object{{"k", std::string(1022, '"')}}}};
  json::object odd{{"request", json::array{std::string(4000, 'a')}}, {"response", "plain"},
                   {"sse", std::string(1030, 's')}, {"id", "trace-2"}};
  for (const json::object& record : {sample_record(), nested, odd, nested}) {
    json::object copy = record;
    ContentRefs expected_refs;
    ContentBlocks expected_blocks;
    ASSERT_TRUE(offload_record_places(copy, expected_refs, expected_blocks).has_value());

    ContentRefs refs;
    ContentBlocks blocks;
    auto line = offloaded_record_line(record, refs, blocks);
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(line_text(*line), core::write_json(copy));
    EXPECT_EQ(core::write_json(refs), core::write_json(expected_refs));
    EXPECT_EQ(blocks, expected_blocks);
    for (const auto& [hash, block] : blocks) EXPECT_EQ(hash, sha256_hex(block.text));
  }
}

// The rule the stored stores were written by, stated plainly: an array element or
// a string whose text is at least 1024 bytes moves whole, keyed by the SHA-256 of
// that text; anything else that stays is looked into. New blocks must dedupe
// against the old ones, so every text and digest must come out the same.
void reference_offload(const json::value& value, const std::string& pointer, bool force, json::object& refs,
                       ContentBlocks& blocks) {
  if (force || value.is_string()) {
    std::string text = core::write_json(value);
    if (text.size() >= 1024) {
      refs[pointer] = core::sha256_hex(text);
      blocks.emplace(core::sha256_hex(text), text);
      return;
    }
  }
  if (const json::array* items = value.if_array()) {
    for (std::size_t i = 0; i < items->size(); ++i) {
      reference_offload((*items)[i], pointer + "/" + std::to_string(i), true, refs, blocks);
    }
  } else if (const json::object* object = value.if_object()) {
    for (const auto& entry : *object) {
      std::string key;
      for (char c : entry.key()) key += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
      reference_offload(entry.value(), pointer + "/" + key, false, refs, blocks);
    }
  }
}

TEST(ContentStore, BlocksAndReferencesAreTheTextsAndDigestsOfEachMovedValue) {
  const std::string unicode = "中文 😀 é";
  struct Case {
    const char* name;
    json::value body;
  };
  const Case cases[] = {
      {"elements of exactly 1023 and 1024 bytes", json::array{string_of_text_size(1023), string_of_text_size(1024)}},
      {"a small element holding arrays, numbers and escaped keys",
       json::array{json::object{{"a/b~c", json::array{1, -2, 2.5, std::uint64_t(18446744073709551615ULL), nullptr}},
                                {"t", "tab\there \"q\""}}}},
      {"an element long only through its escapes", json::array{json::object{{"q", std::string(600, '"')}}}},
      {"an element long only through its control bytes", json::array{std::string(200, '\x01')}},
      {"unicode and invalid UTF-8 as they are",
       json::array{json::string(unicode + std::string(1100, 'u')), json::string("\xff\xfe" + std::string(1100, 'v'))}},
      {"members that are large objects are looked into, not moved",
       json::object{{"messages", json::array{json::object{{"role", "user"}, {"content", std::string(1500, 'c')}},
                                             json::object{{"role", "assistant"}, {"content", "short"}}}},
                    {"meta", json::object{{"x", std::string(900, 'm')}, {"y", std::string(900, 'n')}}},
                    {"~/", std::string(1030, 'k')}}},
      {"nested small arrays under a large one",
       json::array{json::array{json::array{json::array{"deep", 1}}, std::string(1200, 'd')}, json::array{}}},
      {"strings of exactly 1023 and 1024 bytes as members, and empty containers",
       json::object{{"below", string_of_text_size(1023)}, {"at", string_of_text_size(1024)},
                    {"none", json::object{}}, {"nothing", json::array{}}}},
      // {"e":"…"} is 8 bytes around its text; 500 line feeds are written as 1000.
      {"an element of exactly 1024 bytes through its escapes",
       json::array{json::object{{"e", std::string(1024 - 8 - 2 * 500, 'e') + std::string(500, '\n')}},
                   json::object{{"e", std::string(1023 - 8 - 2 * 500, 'e') + std::string(500, '\n')}}}},
      {"keys needing escapes, and keys ordered by their bytes",
       json::object{{"z\"q\"\n", std::string(1100, 'z')}, {"\u00e9t\u00e9", std::string(1100, 'e')},
                    {"Zed", std::string(1100, 'Z')}, {"a", json::object{{"\x01", std::string(1100, 'c')}, {"b", 1}}},
                    {"", std::string(1100, 'n')}}},
      {"the same text in many places", json::array{std::string(1500, 's'), std::string(1500, 's'),
                                                   json::object{{"x", std::string(1500, 's')}},
                                                   json::array{std::string(1500, 's')}}},
      {"numbers of every kind beside moved texts",
       json::object{{"n", json::array{0, -1, 1.5, 1e300, std::int64_t(-9223372036854775807LL - 1), true, false, nullptr}},
                    {"t", std::string(2000, 't')}}},
      {"a value at the place that is no object or array", json::value(12.25)},
      {"a short string at the place", json::value("short")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body in three places of one record, as the Chat road records it twice,
    // among members outside the places whose keys sort around them.
    json::object record{{"id", "trace-1"},
                        {"request", json::object{{"body", c.body}, {"path", "/v1/chat"}, {"Accept", "x"}}},
                        {"upstream", json::object{{"requestBody", c.body}, {"statusCode", 200}}},
                        {"sse", c.body},
                        {"usage", json::object{{"total", 3}, {"body", std::string(1200, 'u')}}},
                        {"\u00fcber", std::string(1200, 'o')}};
    json::object expected_refs;
    ContentBlocks expected_blocks;
    reference_offload(c.body, "/request/body", false, expected_refs, expected_blocks);
    reference_offload(c.body, "/upstream/requestBody", false, expected_refs, expected_blocks);
    reference_offload(c.body, "/sse", false, expected_refs, expected_blocks);
    // Twice: the second time the digests are remembered ones.
    for (int round = 0; round < 2; ++round) {
      ContentRefs refs;
      ContentBlocks blocks;
      auto line = offloaded_record_line(record, refs, blocks);
      ASSERT_TRUE(line.has_value()) << line.error();
      EXPECT_EQ(core::write_json(refs), core::write_json(expected_refs));
      EXPECT_EQ(blocks, expected_blocks);

      json::object moved = record;
      ContentRefs moved_refs;
      ContentBlocks moved_blocks;
      ASSERT_TRUE(offload_record_places(moved, moved_refs, moved_blocks).has_value());
      EXPECT_EQ(core::write_json(moved_refs), core::write_json(expected_refs));
      EXPECT_EQ(line_text(*line), core::write_json(moved));
    }
  }
}

// The writer stages a record it owns: large texts are told apart by their own
// bytes before they are written, and the raw bodies and the stream's events are
// let go of as their blocks are written. Line, references and blocks must stay
// what offloading a copy gives; only the released places are emptied.
TEST(ContentStore, RecordTakenByTheWriterGivesTheSameLineAndLetsGoOfItsRawTexts) {
  const std::string big(70000, 'b');
  std::string quoted(70000, '"');  // written twice as long: the pieces compared differ in length
  std::string control = big;
  control[65535] = '\x01';  // an escape right at a piece's end
  std::string last = big;
  last.back() = 'c';  // the same length and all but the last byte
  struct Case {
    const char* name;
    json::value received;  // the stream as received
    json::value relayed;   // and as relayed
    json::value body;      // the request body as sent
    json::value upstream;  // and as sent upstream
    json::value event;     // one large event of the stream
  };
  const Case cases[] = {
      {"one large text in six places", json::string(big), json::string(big), json::object{{"input", big}},
       json::object{{"input", big}}, json::object{{"data", big}, {"json", json::object{{"delta", big}}}, {"event", "d"}}},
      {"texts made long by their escapes", json::string(quoted), json::string(quoted), json::object{{"input", quoted}},
       json::object{{"input", quoted}},
       json::object{{"data", quoted}, {"json", json::object{{"delta", control}}}, {"n", 1.5}}},
      {"texts alike but for one byte", json::string(last), json::string(big), json::object{{"input", big}},
       json::object{{"input", last}}, json::array{json::string(last), json::string(big), json::array{}, json::object{}}},
      {"an escape at the end of a piece", json::string(control), json::string(big),
       json::object{{"input", control}, {"more", json::array{big, control}}},
       json::object{{"input", big}, {"more", json::array{control, big}}},
       json::object{{"data", control}, {"e", json::array{nullptr, true, -3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::object record{
        {"id", "trace-1"},
        {"request", json::object{{"body", c.body}}},
        {"upstream",
         json::object{{"requestBody", c.upstream}, {"rawBody", c.received}, {"transportRequest", c.received}}},
        {"response", json::object{{"rawBody", c.relayed}, {"statusCode", 200}}},
        {"sse", json::object{{"events", json::array{json::object{{"event", "small"}}, c.event}},
                             {"timingBasis", "relative-upstream-chunk-receipt"}}}};
    json::object moved = record;
    ContentRefs expected_refs;
    ContentBlocks expected_blocks;
    ASSERT_TRUE(offload_record_places(moved, expected_refs, expected_blocks).has_value());

    json::object taken = record;
    ContentRefs refs;
    ContentBlocks blocks;
    auto line = take_record_line(taken, refs, blocks);
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(line_text(*line), core::write_json(moved));
    EXPECT_EQ(core::write_json(refs), core::write_json(expected_refs));
    EXPECT_EQ(blocks, expected_blocks);
    for (const auto& [hash, block] : blocks) EXPECT_EQ(hash, sha256_hex(block.text));

    EXPECT_EQ(taken.at("request"), record.at("request"));
    EXPECT_EQ(taken.at("upstream").at("requestBody"), record.at("upstream").at("requestBody"));
    EXPECT_EQ(taken.at("response").at("statusCode"), 200);
    EXPECT_TRUE(taken.at("upstream").at("rawBody").is_null());
    EXPECT_TRUE(taken.at("upstream").at("transportRequest").is_null());
    EXPECT_TRUE(taken.at("response").at("rawBody").is_null());
    EXPECT_LT(core::write_json(taken.at("sse")).size(), 200u) << "the events are held still";
  }
}

// When the body sent upstream, or the normalised request, is known to be written
// as the client's, the line gives it the text and references of the body written
// first instead of writing it again: the line, references and blocks must be what
// writing each gives, byte for byte, whatever the body holds and however its
// members are ordered.
TEST(ContentStore, ASentBodyLikeTheClientsGivesTheLineWritingBothGives) {
  const std::string big(70000, 'b');
  json::array messages;
  for (int i = 0; i < 5; ++i) {
    messages.push_back(json::object{{"role", "user"}, {"content", std::to_string(i) + std::string(1500, 'm')}});
    messages.push_back(json::object{{"role", "assistant"}, {"content", "short"}});
  }
  const json::object with_messages{{"model", "m"}, {"stream", false}, {"messages", messages}};
  json::object reordered;  // the same members, the other way round
  for (auto it = with_messages.end(); it != with_messages.begin();) {
    --it;
    reordered.emplace(it->key(), it->value());
  }
  struct Case {
    const char* name;
    json::value client;
    json::value sent;
    json::object request_extra;  // more members of "request"
  };
  const Case cases[] = {
      {"messages of which some move", with_messages, with_messages, {}},
      {"members in another order", with_messages, reordered, {}},
      {"one large text", json::string(big), json::string(big), {}},
      {"a large text among escapes", json::object{{"input", std::string(80000, '"')}, {"a/b~c", std::string(2000, '\n')}},
       json::object{{"input", std::string(80000, '"')}, {"a/b~c", std::string(2000, '\n')}}, {}},
      {"nothing large enough to move", json::object{{"model", "m"}, {"n", -0.0}}, json::object{{"model", "m"}, {"n", -0.0}},
       {}},
      {"a member whose place begins as the body's does", with_messages, with_messages,
       json::object{{"bodyParts", json::array{std::string(3000, 'p')}}, {"body~", std::string(1200, 'q')}}},
  };
  struct Known {
    const char* name;
    bool normalized_present;
    bool sent_alike;
    bool normalized_alike;
  };
  const Known knowns[] = {
      {"sent", false, true, false},
      {"sent, beside a normalised request", true, true, false},
      {"normalised", true, false, true},
      {"sent and normalised", true, true, true},
  };
  for (const Case& c : cases) {
    for (const Known& known : knowns) {
      SCOPED_TRACE(std::string(c.name) + "; known alike: " + known.name);
      json::object request{{"body", c.client}, {"method", "POST"}};
      for (const auto& member : c.request_extra) request[member.key()] = member.value();
      json::object record{{"id", "trace-1"},
                          {"request", request},
                          {"upstream", json::object{{"requestBody", c.sent}, {"rawBody", big}, {"statusCode", 200}}},
                          {"response", json::object{{"body", json::object{{"text", std::string(1100, 'r')}}}}}};
      // Written before the client body, as its key comes first.
      if (known.normalized_present) record["normalizedRequest"] = c.sent;
      json::object written = record;
      ContentRefs expected_refs;
      ContentBlocks expected_blocks;
      auto expected = take_record_line(written, expected_refs, expected_blocks);
      ASSERT_TRUE(expected.has_value()) << expected.error();

      json::object given = record;
      ContentRefs refs;
      ContentBlocks blocks;
      auto line = take_record_line(given, refs, blocks, known.sent_alike, known.normalized_alike);
      ASSERT_TRUE(line.has_value()) << line.error();
      EXPECT_EQ(line_text(*line), line_text(*expected));
      EXPECT_EQ(core::write_json(refs), core::write_json(expected_refs));
      EXPECT_EQ(blocks, expected_blocks);
    }
  }
}

// Digests are remembered for up to 4 MB of texts; far more texts than that, and
// the same texts again after they were forgotten, must each still get their own.
TEST(ContentStore, RememberedDigestsBelongToTheirTexts) {
  constexpr int kTexts = 6000;  // of about 1.1 KB: more than the remembered budget
  auto text_of = [](int i) { return "text " + std::to_string(i) + " " + std::string(1100, 'a' + i % 26); };
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kTexts; i += pass == 0 ? 1 : 7) {
      json::object record{{"clientFirstPrompt", text_of(i)}};
      ContentRefs refs;
      ContentBlocks blocks;
      ASSERT_TRUE(offloaded_record_line(record, refs, blocks).has_value());
      ASSERT_EQ(blocks.size(), 1u);
      const std::string expected = core::sha256_hex(core::write_json(json::string(text_of(i))));
      ASSERT_EQ(refs.at("/clientFirstPrompt").as_string(), expected) << "text " << i << " pass " << pass;
      ASSERT_EQ(blocks.begin()->first, expected);
    }
  }
}

// The writer's helper threads stage records side by side, asking for the digests
// of the same texts at once.
TEST(ContentStore, DigestsStayRightWhenThreadsAskTogether) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const std::string text = "shared " + std::to_string((i * 7 + t) % 300) + std::string(2000, 's');
        json::object record{{"clientFirstPrompt", text}};
        ContentRefs refs;
        ContentBlocks blocks;
        if (!offloaded_record_line(record, refs, blocks) ||
            refs.at("/clientFirstPrompt").as_string() != core::sha256_hex(core::write_json(json::string(text)))) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ContentStore, RepeatedBlocksShareOneRow) {
  qv::test::TempDir root;
  const fs::path session = root / "session-aaaaaaaaaaaaaaaaaaaaaaaa.jsonl";
  for (int i = 0; i < 2; ++i) {
    json::object record{{"clientFirstPrompt", std::string(5000, 'z')},
                        {"request", json::object{{"body", json::object{{"input", std::string(5000, 'z')}}}}}};
    ASSERT_TRUE(offload_record_content(session, record).has_value());
    qv::test::write_text(session, core::write_json(record) + "\n");
  }
  EXPECT_EQ(row_count(content_store_path(session)), 1);
}

// Sessions without a key make a store with every request, each holding the same
// conversation: a block's frame is compressed once and stored again in later
// stores. Each store must hold the very frame of each of its own texts, also once
// frames of other texts pushed the early ones out, and texts of any size.
TEST(ContentStore, StoresOfTheSameBlocksHoldEachTextsOwnFrame) {
  qv::test::TempDir root;
  std::mt19937_64 random(7);
  auto noise = [&random](std::size_t bytes) { return noise_text(random, bytes); };
  // Texts that compress well and badly, small and large, more than frames are kept of.
  std::vector<std::string> texts{"\"" + std::string(3000, 'r') + "\"", noise(2000), noise(600 * 1024)};
  for (int n = 0; n < 12; ++n) texts.push_back(noise(200 * 1024));
  auto session_of = [&root](int n) { return root / ("session-" + std::string(23, 'a') + std::to_string(n) + ".jsonl"); };
  std::map<std::string, std::string> frames;  // by digest, as the first store holds them
  for (int n = 0; n < 3; ++n) {
    const fs::path session = session_of(n);
    ContentBlocks blocks;
    json::object refs;
    json::object record;
    for (std::size_t at = 0; at < texts.size(); ++at) {
      // The same texts, in another order for each store.
      const std::string& text = texts[(at + static_cast<std::size_t>(n) * 5) % texts.size()];
      const std::string hash = core::sha256_hex(text);
      blocks.emplace(hash, text);
      refs["/t" + std::to_string(at)] = hash;
      record["t" + std::to_string(at)] = nullptr;
    }
    auto stored = store_content_blocks(session, blocks);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    record["_traceContent"] = json::object{{"refs", refs}, {"version", 1}};
    auto resolved = resolve_trace_content(session, record);
    ASSERT_TRUE(resolved.has_value()) << "store " << n << ": " << resolved.error();
    for (std::size_t at = 0; at < texts.size(); ++at) {
      const std::string& text = texts[(at + static_cast<std::size_t>(n) * 5) % texts.size()];
      EXPECT_EQ(core::write_json(resolved->at("t" + std::to_string(at))), text) << "store " << n << ", text " << at;
    }
    sqlite3* db = open_raw(content_store_path(session));
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT hash,zstd FROM content", -1, &stmt, nullptr), SQLITE_OK);
    std::size_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++rows;
      const std::string hash(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      const std::string frame(static_cast<const char*>(sqlite3_column_blob(stmt, 1)),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
      auto [first, added] = frames.try_emplace(hash, frame);
      if (!added) {
        EXPECT_EQ(first->second, frame) << "store " << n << " holds another frame of a text";
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    EXPECT_EQ(rows, texts.size());
  }
}

// The digests and frames remembered of recent blocks, and the stores kept open,
// are let go of while the gateway is quiet: the next records digest and compress
// their texts afresh, and a store then holds what it would have held from the
// remembered ones.
TEST(ContentStore, BlocksTakenAfterTheRememberedOnesWereForgottenAreStoredTheSame) {
  qv::test::TempDir root;
  const std::vector<std::string> texts{std::string(3000, 'f'), "forgotten " + std::string(70 * 1024, 'g')};
  auto store_record = [&](const fs::path& session) {
    json::object record{{"clientFirstPrompt", texts[0]}, {"request", json::object{{"body", texts[1]}}}};
    ContentRefs refs;
    ContentBlocks blocks;
    EXPECT_TRUE(offloaded_record_line(record, refs, blocks).has_value());
    EXPECT_EQ(refs.at("/clientFirstPrompt").as_string(), core::sha256_hex(core::write_json(json::string(texts[0]))));
    EXPECT_EQ(refs.at("/request/body").as_string(), core::sha256_hex(core::write_json(json::string(texts[1]))));
    auto stored = store_content_blocks(session, blocks);
    EXPECT_TRUE(stored.has_value()) << stored.error();
    std::map<std::string, std::string> frames;
    sqlite3* db = open_raw(content_store_path(session));
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT hash,zstd FROM content", -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      frames[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
          std::string(static_cast<const char*>(sqlite3_column_blob(stmt, 1)),
                      static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return frames;
  };
  const auto remembered = store_record(root / ("session-" + std::string(24, 'a') + ".jsonl"));
  forget_remembered_blocks();
  const auto afresh = store_record(root / ("session-" + std::string(24, 'b') + ".jsonl"));
  EXPECT_EQ(afresh.size(), texts.size());
  EXPECT_EQ(afresh, remembered);
  // Forgotten twice over, and remembered again in between.
  forget_remembered_blocks();
  forget_remembered_blocks();
  EXPECT_EQ(store_record(root / ("session-" + std::string(24, 'c') + ".jsonl")), remembered);
  // A store closed while idle is opened again by its session's next batch.
  close_idle_content_stores();
  EXPECT_EQ(store_record(root / ("session-" + std::string(24, 'a') + ".jsonl")), remembered);
}

TEST(ContentStore, DamagedStoresAndReferencesAreRefused) {
  qv::test::TempDir root;
  const fs::path session = root / "session-bbbbbbbbbbbbbbbbbbbbbbbb.jsonl";
  json::object stored{{"clientFirstPrompt", std::string(3000, 'c')}};
  ASSERT_TRUE(offload_record_content(session, stored).has_value());
  const std::string hash(stored.at("_traceContent").at("refs").at("/clientFirstPrompt").as_string());
  const fs::path store = content_store_path(session);

  auto with_refs = [&](const std::string& refs, const char* place_value = "null") {
    return js(std::string(R"({"clientFirstPrompt":)") + place_value + R"(,"_traceContent":{"refs":)" + refs +
              R"(,"version":1}})");
  };
  auto expect_error = [&](const json::value& record, const std::string& expected, const char* what) {
    auto result = resolve_trace_content(session, record);
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_EQ(result.error().rfind(expected, 0), 0u) << what << ": " << result.error();
  };

  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  expect_error(with_refs(R"({"/clientFirstPrompt":")" + upper + "\"}"), msg::kContentBlockMissing, "uppercase hash");
  expect_error(with_refs(R"({"/clientFirstPrompt":"abc"})"), msg::kContentHashInvalid, "short hash");
  expect_error(with_refs(R"({"/clientFirstPrompt":")" + hash + "\"}", "\"kept\""), msg::kContentRefPlaceInvalid,
               "non-null place");
  expect_error(with_refs(R"({"/nowhere":")" + hash + "\"}"), msg::kContentRefPlaceInvalid, "missing place");
  expect_error(js(R"({"_traceContent":{"refs":{},"version":2}})"), msg::kContentRefVersionInvalid, "version");
  expect_error(js(R"({"_traceContent":{"refs":[],"version":1}})"), msg::kContentRefsInvalid, "refs");

  // A block whose bytes no longer match its digest.
  sqlite3* db = open_raw(store);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "UPDATE content SET bytes = bytes - 1", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  const json::value line = core::parse_json(core::write_json(stored)).value();
  expect_error(line, msg::kContentBlockChecksum, "tampered length");

  // A store that is not a database, or is a link, is refused and left as it is.
  qv::test::write_text(store, "not a database");
  expect_error(line, msg::kContentStoreUnreadable, "garbage store");
  EXPECT_EQ(qv::test::read_text(store), "not a database");
  fs::remove(store);
  fs::create_symlink(root / "elsewhere", store);
  expect_error(line, std::string(msg::kContentStoreUnreadable) + msg::kContentStoreNotRegular, "linked store");
  fs::remove(store);
}

TEST(ContentStore, MissingStoreIsNotRecreatedWhileLinesReferToIt) {
  qv::test::TempDir root;
  const fs::path session = root / "session-cccccccccccccccccccccccc.jsonl";
  json::object first{{"clientFirstPrompt", std::string(3000, 'c')}};
  ASSERT_TRUE(offload_record_content(session, first).has_value());
  qv::test::write_text(session, core::write_json(first) + "\n");
  fs::remove(content_store_path(session));

  json::object large{{"clientFirstPrompt", std::string(3000, 'd')}};
  auto refused = offload_record_content(session, large);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), msg::kContentStoreMissing);
  EXPECT_FALSE(fs::exists(content_store_path(session)));

  json::object small{{"clientFirstPrompt", "short"}};
  EXPECT_TRUE(offload_record_content(session, small).has_value());
  EXPECT_FALSE(small.contains("_traceContent"));
}

// The writer keeps a session's store open from one batch to the next; each
// batch still lands in the file that the store's name holds at that moment, after
// the store was replaced or removed by hand or removed with its session.
TEST(ContentStore, BatchesLandInTheFileTheStoresNameHolds) {
  qv::test::TempDir root;
  const fs::path session = root / "session-eeeeeeeeeeeeeeeeeeeeeeee.jsonl";
  const fs::path store = content_store_path(session);
  auto blocks_of = [](char fill) {
    std::string text(3000, fill);
    return ContentBlocks{{core::sha256_hex(text), text}};
  };
  auto holds = [&](char fill) {
    sqlite3* db = open_raw(store);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM content WHERE hash=?1", -1, &stmt, nullptr);
    const std::string hash = core::sha256_hex(std::string(3000, fill));
    sqlite3_bind_text(stmt, 1, hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    const bool found = sqlite3_column_int64(stmt, 0) == 1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return found;
  };
  auto store_batch = [&](char fill) { ASSERT_TRUE(store_content_blocks(session, blocks_of(fill)).has_value()) << fill; };

  for (char fill : {'a', 'b', 'c'}) store_batch(fill);
  EXPECT_TRUE(holds('a') && holds('b') && holds('c'));

  // Replaced by hand with an older copy: the next batch goes to the copy.
  fs::copy_file(store, root / "copy.sqlite");
  store_batch('d');
  EXPECT_TRUE(holds('d'));
  fs::rename(root / "copy.sqlite", store);
  EXPECT_FALSE(holds('d'));
  // The batch the replaced file took comes again: what the writer knew that file
  // held is not taken for the copy's.
  store_batch('d');
  EXPECT_TRUE(holds('d'));
  store_batch('e');
  EXPECT_TRUE(holds('e'));
  EXPECT_EQ(row_count(store), 5);

  // Removed by hand (no line refers to it yet): a new store takes the batch.
  fs::remove(store);
  store_batch('f');
  EXPECT_EQ(row_count(store), 1);
  EXPECT_TRUE(holds('f'));

  // Held and removed with its session, then written again.
  store_batch('g');
  ASSERT_TRUE(hold_content_store_files(session).has_value());
  ASSERT_TRUE(remove_content_store_files(session).has_value());
  EXPECT_FALSE(fs::exists(store));
  store_batch('h');
  EXPECT_EQ(row_count(store), 1);
  EXPECT_TRUE(holds('h'));
}

TEST(ContentStore, HoldIsRefusedWhileAnotherConnectionWrites) {
  qv::test::TempDir root;
  const fs::path session = root / "session-dddddddddddddddddddddddd.jsonl";
  json::object record{{"clientFirstPrompt", std::string(3000, 'h')}};
  ASSERT_TRUE(offload_record_content(session, record).has_value());
  const fs::path store = content_store_path(session);

  sqlite3* other = open_raw(store);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto busy = hold_content_store_files(session);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), msg::kContentStoreBusy);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  auto hold = hold_content_store_files(session);
  ASSERT_TRUE(hold.has_value()) << hold.error();
  ASSERT_TRUE(remove_content_store_files(session).has_value());
  EXPECT_FALSE(fs::exists(store));

  // A damaged store can still go with its session; a linked one is refused.
  qv::test::write_text(store, "not a database");
  qv::test::write_text(store.native() + "-journal", "left over");
  ASSERT_TRUE(hold_content_store_files(session).has_value());
  ASSERT_TRUE(remove_content_store_files(session).has_value());
  EXPECT_FALSE(fs::exists(store.native() + "-journal"));
  fs::create_symlink(root / "elsewhere", store);
  auto linked = remove_content_store_files(session);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), msg::kContentStoreNotRegular);
  EXPECT_TRUE(fs::is_symlink(store));
}

}  // namespace
}  // namespace qv::traces

namespace qv::traces {
namespace {

// A new store is built whole under a name nobody reads and then given its own:
// what a crash part way leaves is never taken for the store, and the file is the
// same database a reader opens without any journal beside it.
TEST(ContentStore, ANewStoreAppearsWholeAndWhatACrashLeftIsNeverItsStore) {
  qv::test::TempDir root;
  const fs::path session = root / "session-cccccccccccccccccccccccc.jsonl";
  const fs::path store = content_store_path(session);
  const fs::path unfinished = unfinished_content_store_path(session);
  auto blocks_of = [](char fill) {
    std::string text(3000, fill);
    return ContentBlocks{{core::sha256_hex(text), text}};
  };
  // What a crash left: a half-built store of this very session, and the journal
  // of a store that was removed while it was written.
  qv::test::write_text(unfinished, "SQLite format 3 and then nothing");
  qv::test::write_text(store.native() + "-journal", "journal of a store long gone");

  auto first = store_content_blocks(session, blocks_of('a'));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->added_bytes, fs::file_size(store));
  EXPECT_FALSE(fs::exists(unfinished));
  for (const char* companion : {"-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(store.native() + companion));
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Rollback journal mode in the header, the schema and version a reader checks.
  sqlite3* db = open_raw(store);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "delete");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_EQ(row_count(store), 1);
  ASSERT_TRUE(open_content_store(session, false).has_value());

  // Growth as the file system sees it, for the folder's running total.
  const std::uint64_t before = fs::file_size(store);
  auto more = store_content_blocks(session, blocks_of('b'));
  ASSERT_TRUE(more.has_value()) << more.error();
  EXPECT_FALSE(more->created);
  EXPECT_EQ(more->added_bytes, fs::file_size(store) - before);
  auto again = store_content_blocks(session, blocks_of('b'));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->added_bytes, 0u);
  EXPECT_EQ(row_count(store), 2);

  // What crashes left of other sessions' stores goes; stores and sessions stay.
  const fs::path other = unfinished_content_store_path(root / "session-bbbbbbbbbbbbbbbbbbbbbbbb.jsonl");
  qv::test::write_text(other, "half a store");
  qv::test::write_text(session, "{}\n");
  remove_unfinished_content_stores(root.path());
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(store));
  EXPECT_TRUE(fs::exists(session));
  EXPECT_EQ(row_count(store), 2);
}

// A new store takes its first batch without looking anything up; a store that
// exists is still looked up, so a later batch repeating some of those blocks
// adds only the others instead of failing on the repeated digests.
TEST(ContentStore, ANewStoreTakesAWholeBatchAndLaterBatchesAddOnlyWhatItLacks) {
  qv::test::TempDir root;
  const fs::path session = root / "session-aaaaaaaaaaaaaaaaaaaaaaaa.jsonl";
  const fs::path store = content_store_path(session);
  // Enough rows, of assorted sizes, to split the table's pages.
  auto blocks_of = [](int from, int to) {
    ContentBlocks blocks;
    for (int at = from; at < to; ++at) {
      // Each block is a JSON text, as the line's moved values are.
      std::string text =
          core::write_json(json::value(std::to_string(at) + std::string(1024 + static_cast<std::size_t>(at) * 97, 'x')));
      blocks.emplace(core::sha256_hex(text), text);
    }
    return blocks;
  };
  auto first = store_content_blocks(session, blocks_of(0, 120));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(row_count(store), 120);

  auto later = store_content_blocks(session, blocks_of(100, 150));
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_FALSE(later->created);
  EXPECT_EQ(row_count(store), 150);

  // Resent whole, as a conversation resends its history: nothing to add, and the
  // file is left as it was. Then resent with new blocks among the known ones.
  const auto size_before = fs::file_size(store);
  auto resent = store_content_blocks(session, blocks_of(100, 150));
  ASSERT_TRUE(resent.has_value()) << resent.error();
  EXPECT_EQ(resent->added_bytes, 0U);
  EXPECT_EQ(fs::file_size(store), size_before);
  auto grown = store_content_blocks(session, blocks_of(140, 160));
  ASSERT_TRUE(grown.has_value()) << grown.error();
  EXPECT_EQ(row_count(store), 160);

  // Every text comes back whole through the reader.
  json::object record;
  json::object refs;
  const ContentBlocks all = blocks_of(0, 160);
  int at = 0;
  for (const auto& [hash, text] : all) {
    const std::string place = "/texts/" + std::to_string(at++);
    refs[place] = hash;
  }
  json::array texts(all.size());
  record["texts"] = std::move(texts);
  record["_traceContent"] = json::object{{"refs", std::move(refs)}, {"version", 1}};
  auto restored = resolve_trace_content(session, json::value(record));
  ASSERT_TRUE(restored.has_value()) << restored.error();
  at = 0;
  for (const auto& entry : all) {
    EXPECT_EQ(core::write_json(restored->at("texts").at(static_cast<std::size_t>(at++))), entry.second);
  }
}

}  // namespace
}  // namespace qv::traces

namespace qv::traces {
namespace {

// Every answer of `sql`, one row a line with its values between bars.
std::string answers_of(const fs::path& database, const std::string& sql) {
  sqlite3* db = open_raw(database);
  sqlite3_stmt* stmt = nullptr;
  std::string text;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) text = sqlite3_errmsg(db);
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    for (int column = 0; column < sqlite3_column_count(stmt); ++column) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      text += "|" + std::string(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    }
    text += "\n";
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return text;
}

// A new store is written whole from a database built in memory, or built in its
// file when large: either way it must be the database SQLite makes on disk for
// the same schema and rows, in everything a reader of today's stores looks at.
TEST(ContentStore, ANewStoreIsTheDatabaseSqliteBuildsOnDiskForTheSameRows) {
  qv::test::TempDir root;
  std::mt19937_64 random(11);
  auto noise = [&random](std::size_t bytes) { return noise_text(random, bytes); };
  const struct {
    const char* name;
    std::vector<std::string> texts;
  } cases[] = {
      {"one small text", {"\"" + std::string(1500, 'p') + "\""}},
      {"texts over many pages", {noise(3000), noise(70 * 1024), noise(300 * 1024), "\"" + std::string(9000, 'q') + "\""}},
      // More than a store is built in memory for.
      {"texts of megabytes", {noise(3 << 20), noise(3 << 20), noise(3 << 20)}},
  };
  int n = 0;
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const fs::path session = root / ("session-" + std::string(23, 'c') + std::to_string(n++) + ".jsonl");
    const fs::path store = content_store_path(session);
    ContentBlocks blocks;
    for (const auto& text : test_case.texts) blocks.emplace(core::sha256_hex(text), text);
    auto stored = store_content_blocks(session, blocks);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    ASSERT_TRUE(stored->created);
    EXPECT_EQ(stored->added_bytes, fs::file_size(store));

    // The same rows put by SQLite into a file of its own, the way stores were
    // always made: the schema's own text, then the rows, in one transaction.
    const fs::path reference = root / "reference.sqlite";
    fs::remove(reference);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(reference.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "BEGIN;CREATE TABLE content (hash TEXT PRIMARY KEY, bytes INTEGER, zstd BLOB) WITHOUT ROWID;"
                           "PRAGMA user_version=1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string attach = "ATTACH '" + store.string() + "' AS made;INSERT INTO content SELECT * FROM made.content;"
                               "COMMIT;DETACH made;";
    ASSERT_EQ(sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    for (const char* question :
         {"SELECT type,name,tbl_name,rootpage,sql FROM sqlite_master", "SELECT hash,bytes,zstd FROM content",
          "PRAGMA user_version", "PRAGMA application_id", "PRAGMA page_size", "PRAGMA page_count",
          "PRAGMA freelist_count", "PRAGMA encoding", "PRAGMA auto_vacuum", "PRAGMA schema_version",
          "PRAGMA journal_mode", "PRAGMA integrity_check"}) {
      EXPECT_EQ(answers_of(store, question), answers_of(reference, question)) << question;
    }
    EXPECT_EQ(answers_of(store, "PRAGMA integrity_check"), "|ok\n");
    EXPECT_EQ(answers_of(store, "SELECT COUNT(*) FROM content"), "|" + std::to_string(blocks.size()) + "\n");

    // And today's reader gives every text back.
    json::object record;
    json::object refs;
    std::size_t at = 0;
    for (const auto& [hash, text] : blocks) {
      refs["/t" + std::to_string(at)] = hash;
      record["t" + std::to_string(at++)] = nullptr;
    }
    record["_traceContent"] = json::object{{"refs", std::move(refs)}, {"version", 1}};
    auto resolved = resolve_trace_content(session, json::value(record));
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    at = 0;
    for (const auto& [hash, text] : blocks) EXPECT_EQ(core::write_json(resolved->at("t" + std::to_string(at++))), text);
  }
}

}  // namespace
}  // namespace qv::traces
