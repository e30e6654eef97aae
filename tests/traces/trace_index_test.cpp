/*
 * Checks that a TraceIndex gives the same JSON text and the same tree whether its session
 * summaries are held packed or kept as plain JSON. The tests on a bare index keep an ordinary
 * json::value beside it, make the same change to both, and compare the index's text with
 * core::write_json in pretty style. The order of checks matters: taking the index back as a tree
 * ends the held state, so whatever concerns held summaries is asked first. The tests that open a
 * store from a directory go through the writer instead, and touch the index with the store's mutex
 * locked.
 */
#include "traces/trace_index.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "traces/session_files.hpp"
#include "traces/store_summary.hpp"
#include "traces/trace_store.hpp"
#include "traces/trace_writer.hpp"
#include "traces/writer_lease.hpp"
#include "json_fixture.hpp"
#include "store_fixture.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;
using test::js;
using test::hold_gateway_lease;
using test::open_store;
using test::sample_record;

// Writing the text must leave the index held; the first test checks held() after calling this.
std::string index_text(const TraceIndex& index) {
  std::string out;
  append_index_text(out, index);
  return out;
}

TEST(TraceIndex, HeldSummariesAreWrittenAndReadBackAsTheirTreesAre) {
  // Each index is held, written, taken back as a tree, and the first summary is
  // changed while held: index.json must be what writing the tree gives, byte for byte.
  const char* cases[] = {
      R"({"sessions":[],"version":1})",
      R"({"version":1,"sessions":[{"id":"a","traceCount":2}]})",
      // Texts that look like structure, escapes, and a key sorting before "sessions".
      R"({"aaa":{"x":[1,{}]},"sessions":[{"id":"b\"},{[:,]\\","firstPrompt":"line\nnext \u00e9 \ud83d\ude00 \\\" ,:{}[]","usageByModel":{},"nativeUsage":[],"n":[[],[{}],{"a":[]}]},{"id":"c","cost":0.1,"big":18446744073709551615,"neg":-3,"f":false,"z":null}],"usageOnly":{"summaries":[{"totalTokens":4}]},"version":1})",
      // Entries that are not summaries stay what they are.
      R"({"sessions":[7,"text",null,[],{}],"version":1})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const json::value whole = js(text);
    TraceIndex index(whole);
    index.hold();
    ASSERT_TRUE(index.held());
    // The key stays in place with an empty array, rather than being dropped.
    EXPECT_EQ(index.without_sessions().at("sessions"), json::array());
    EXPECT_EQ(index_text(index), core::write_json(whole, core::JsonStyle::pretty));
    EXPECT_EQ(index.copy_sessions(), whole.at("sessions"));
    EXPECT_TRUE(index.held()) << "a copy leaves the summaries held";

    json::value changed = whole;
    // The first case has no sessions, so there is nothing at position 0 to open.
    if (index.held_count() > 0) {
      json::value& first = index.open(0);
      // In the last case the first entry is the number 7. It is opened and compared all the same,
      // just not changed.
      if (first.is_object()) first.get_object()["traceCount"] = 9;
      changed.at("sessions").as_array()[0] = first;
      EXPECT_EQ(index_text(index), core::write_json(changed, core::JsonStyle::pretty)) << "while open";
      index.close_open();
    }
    // The string value contains escaped quotes and brackets, so a scan that took them for
    // structure would split the entry wrongly.
    index.append(js(R"({"id":"new","s":"{\"x\":[]}"})"));
    changed.at("sessions").as_array().push_back(js(R"({"id":"new","s":"{\"x\":[]}"})"));
    index.close_open();
    EXPECT_EQ(index_text(index), core::write_json(changed, core::JsonStyle::pretty));
    // From here the index is a plain tree, so the last comparison covers writing from that form
    // too.
    EXPECT_EQ(index.tree(), changed);
    EXPECT_FALSE(index.held());
    EXPECT_EQ(index_text(index), core::write_json(changed, core::JsonStyle::pretty));
  }
}

TEST(TraceIndex, AListThatGaveBackItsRoomReadsAndFindsAsBefore) {
  TraceIndex index(js(R"({"sessions":[],"version":1})"));
  index.hold();
  json::value expected = js(R"({"sessions":[],"version":1})");
  for (int at = 0; at < 100; ++at) {
    // Keys repeat every seven entries, so k3 belongs to 3, 10, 17 and so on up to 94, fourteen
    // positions in all. The minutes run from 10 to 59 and stay two digits wide.
    json::value summary = {{"id", "s" + std::to_string(at)}, {"clientConversationKey", "k" + std::to_string(at % 7)},
                           {"updatedAt", "2026-12-18T04:" + std::to_string(10 + at % 50) + ":00Z"}, {"traceCount", at}};
    expected.at("sessions").as_array().push_back(summary);
    index.append(std::move(summary));
    // Closing after every tenth entry mixes packing with appending, instead of packing all hundred
    // at the end.
    if (at % 10 == 0) index.close_open();
  }
  // This reference is taken before fit() and written through after it, so fit() must not move or
  // repack a summary that is open.
  json::value& open = index.open(42);
  index.fit();
  EXPECT_EQ(open, expected.at("sessions").at(42)) << "an open summary is kept where it is";
  open.as_object()["traceCount"] = 420;
  expected.at("sessions").as_array()[42].as_object()["traceCount"] = 420;
  EXPECT_EQ(index.positions_of("s42"), std::vector<std::size_t>{42});
  EXPECT_EQ(index.positions_in_conversation("k3"), (std::vector<std::size_t>{3, 10, 17, 24, 31, 38, 45, 52, 59, 66, 73, 80, 87, 94}));
  index.close_open();
  // The counts 0 to 99 add up to 4950. Entry 42 went from 42 to 420 through the open reference, so
  // the total must be 4950 - 42 + 420 = 5328, not the sum of the counts as appended.
  EXPECT_EQ(index.held_trace_count(), 99u * 100u / 2u - 42u + 420u);
  EXPECT_EQ(index_text(index), core::write_json(expected, core::JsonStyle::pretty));
  EXPECT_EQ(index.tree(), expected);
}

TEST(TraceIndex, SummariesUnlikeTheFirstOnesReadBackWhole) {
  // The held texts are packed against the summaries held first. Those that follow
  // may share nothing with them, be many times the dictionary's size, or be
  // changed and packed again: each must read back and be written as it was.
  auto summary = [](const std::string& id, const std::string& prompt) {
    return json::value{{"id", id},
                       {"firstPrompt", prompt},
                       {"traceCount", 1},
                       {"usageByModel", {{"m1", {{"input", 25000}, {"output", 5}, {"total", 25005}}}}}};
  };
  std::string varied;
  // The numbers go 0, 7919, 15838 and on, wrapping at 100003 (n = 13 gives 2944), and do not
  // repeat within this length. Each is followed by characters that JSON must escape, so the text
  // offers little to share.
  for (int n = 0; varied.size() < 200'000; ++n) varied += std::to_string(n * 7919 % 100'003) + "\u00e9\\\"\n,";
  json::value whole = {{"sessions", json::array{summary("a", "first question"), summary("b", "second question")}},
                       {"version", 1}};
  // Only "a" and "b" are present at the first hold(), so everything appended later meets packing
  // based on those two.
  TraceIndex index(whole);
  index.hold();
  ASSERT_TRUE(index.held());
  const json::value added[] = {
      summary("c", "first question"),
      summary("d", varied),
      js(R"({"other":[1,2,{"shape":"entirely"}],"id":"e"})"),
      summary("f", std::string(100'000, 'x')),
  };
  for (const auto& entry : added) {
    index.append(entry);
    whole.at("sessions").as_array().push_back(entry);
  }
  // Past the few kept open: every summary above is packed.
  for (int n = 0; n < 40; ++n) {
    const json::value filler = summary("z" + std::to_string(n), "question " + std::to_string(n));
    index.append(filler);
    whole.at("sessions").as_array().push_back(filler);
  }
  index.close_open();
  index.hold();
  // One scratch value serves all the reads, so anything left over from the previous summary would
  // show as a mismatch.
  json::value scratch;
  for (std::size_t at = 0; at < index.held_count(); ++at) {
    EXPECT_EQ(index.read(at, scratch), whole.at("sessions").at(at)) << at;
  }
  EXPECT_EQ(index_text(index), core::write_json(whole, core::JsonStyle::pretty));
  // There are 2 + 4 + 40 = 46 summaries, but "e" has no traceCount and adds nothing, which leaves
  // 45.
  EXPECT_EQ(index.held_trace_count(), 45u);

  // Opened, changed and packed again.
  index.open(3).as_object()["firstPrompt"] = varied + "more";
  // Position 3 is "d", the long varied text, which now has to be packed again at a different
  // length.
  whole.at("sessions").at(3).as_object()["firstPrompt"] = varied + "more";
  index.hold();
  EXPECT_EQ(index.copy_sessions(), whole.at("sessions"));
  EXPECT_EQ(index_text(index), core::write_json(whole, core::JsonStyle::pretty));
  EXPECT_EQ(index.tree(), whole);
}

// The writer copies the index under the store's mutex and its text is written out
// on another thread while the writer goes on: summaries opened, changed, added and
// packed again, and the whole index taken back as a tree, which lets go of what
// the held texts were packed with.
TEST(TraceIndex, ACopyForWritingGivesTheIndexAsItWasWhenCopied) {
  auto summary = [](int n) {
    return json::value{{"id", "s" + std::to_string(n)},
                       {"firstPrompt", "question " + std::to_string(n) + std::string(300, 'q')},
                       {"traceCount", 1}};
  };
  json::value whole = {{"sessions", json::array{}}, {"usageOnly", {{"summaries", json::array{}}}}, {"version", 1}};
  for (int n = 0; n < 40; ++n) whole.at("sessions").as_array().push_back(summary(n));
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "a tree");
    TraceStore store;
    store.index = whole;
    json::value expected = whole;
    if (held) {
      store.index.hold();
      // Open when copied: written from its tree.
      store.index.open(5).as_object()["traceCount"] = 2;
      expected.at("sessions").at(5).as_object()["traceCount"] = 2;
    }
    // The copy is taken here and its text asked for only after all the changes below, so one
    // thread reproduces the order that matters. Position 5 is open at this point and the others
    // were packed by hold().
    IndexTextCopy copy(store);
    if (held) {
      // Position 5 goes from 2 to 8 here, yet the expected text keeps 2. A copy that still looked
      // at the live summary would show the 8.
      store.index.open(0).as_object()["traceCount"] = 7;
      store.index.open(5).as_object()["traceCount"] = 8;
      store.index.append(summary(99));
      store.index.close_open();
      store.index.hold();
    }
    // Runs in both rounds. In the held round it also ends the held form while the copy still has
    // its text to produce.
    store.index.tree().at("sessions").as_array().emplace_back(summary(100));
    store.index.as_object()["version"] = 2;
    ASSERT_FALSE(store.index.held());
    // Called on an rvalue: the text is taken from the copy once, and the copy is not used again.
    EXPECT_EQ(std::move(copy).text(), core::write_json(expected, core::JsonStyle::pretty));
  }
}

TEST(TraceIndex, AnIndexWithoutASessionListIsNotHeld) {
  // The list is missing, is an object, or the root is no object at all. In each case hold() must
  // leave the value as it was.
  for (const char* text : {R"({"version":1})", R"({"sessions":{}})", "[]", "null"}) {
    TraceIndex index(js(text));
    index.hold();
    EXPECT_FALSE(index.held()) << text;
    EXPECT_EQ(index_text(index), core::write_json(js(text), core::JsonStyle::pretty)) << text;
  }
}

TEST(TraceIndex, TheWriterKeepsSummariesHeldAndIndexJsonTheSame) {
  qv::test::TempDir root;
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    hold_gateway_lease(store);
    // New sessions, then more turns of the first ones, as separate batches.
    for (std::uint64_t n = 0; n < 12; ++n) {
      // Records 0 to 7 start eight sessions and records 8 to 11 add a second turn to conv-0 to
      // conv-3, hence 8 sessions and 12 traces below.
      const std::string key = "conv-" + std::to_string(n % 8);
      std::lock_guard lock(store->mutex);
      ASSERT_TRUE(store_trace_record(*store, sample_record(key, n), key).has_value());
      EXPECT_TRUE(store->index.held()) << "the index was taken back as a tree at record " << n;
    }
    {
      std::lock_guard lock(store->mutex);
      // Drained before index.json is read, so the file can be compared with the index in memory.
      ASSERT_TRUE(drain_trace_queue(*store, true).has_value());
      EXPECT_TRUE(store->index.held());
    }
    const TraceStoreSummary summary = trace_store_summary(store);
    EXPECT_EQ(summary.sessions, 8u);
    EXPECT_EQ(summary.traces, 12u);
    std::lock_guard lock(store->mutex);
    const std::string written = qv::test::read_text(root / kIndexFileName);
    // tree() gives up the held form, so the held() checks above have to come first.
    EXPECT_EQ(written, core::write_json(store->index.tree(), core::JsonStyle::pretty));
    std::uint64_t turns = 0;
    for (const auto& session : store->index.at("sessions").as_array()) {
      turns += session.at("traceCount").to_number<std::uint64_t>();
    }
    EXPECT_EQ(turns, 12u);
    // Given up before the same directory is opened again below.
    release_trace_writer_lease(*store);
  }
  // Read back by a new store, the index is the same.
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  std::lock_guard lock(store->mutex);
  EXPECT_TRUE(store->index.held());
  EXPECT_EQ(store->index.held_count(), 8u);
  EXPECT_EQ(js(qv::test::read_text(root / kIndexFileName)), store->index);
}

TEST(TraceIndex, AnIndexTakenBackAsATreeIsHeldAgainOnceTheWriterIsQuiet) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(write_trace_record(store, sample_record("k", 1), "k").has_value());
  {
    std::lock_guard lock(store->mutex);
    // Reaching the sessions through at() on the mutable index is what takes it back as a tree, as
    // the next check shows.
    ASSERT_EQ(store->index.at("sessions").as_array().size(), 1u);
    EXPECT_FALSE(store->index.held());
  }
  ASSERT_TRUE(write_trace_record(store, sample_record("k", 2), "k").has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < deadline) {
    // Sleeps before locking, and the lock ends with each pass, so the writer can get the mutex in
    // between. The 60 seconds only bound a failing run.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(store->mutex);
    held = store->index.held();
  }
  EXPECT_TRUE(held);
  std::lock_guard lock(store->mutex);
  // Both records used the key "k", so they form one session with two turns. Read after the held
  // check, since at() would undo that state.
  EXPECT_EQ(store->index.at("sessions").at(0).at("traceCount"), 2);
}

}  // namespace
}  // namespace qv::traces
