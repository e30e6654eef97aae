#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "platform/text.hpp"
#include "support/temp_dir.hpp"
#include "traces/classification.hpp"
#include "traces/content_store.hpp"
#include "traces/digests.hpp"
#include "traces/messages.hpp"
#include "traces/retention.hpp"
#include "traces/statistics.hpp"
#include "traces/session_files.hpp"
#include "traces/trace_writer.hpp"
#include "json_fixture.hpp"
#include "store_fixture.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;
using test::hold_gateway_lease;
using test::open_store;
using test::sample_record;

constexpr std::uint64_t kNoLimit = 1ULL << 40;

// A store with the size limit on, written the way the writer writes a batch.
class RetentionFolder {
 public:
  RetentionFolder() : store_(open_store(root_.path(), kNoLimit, true)), lock_(store_->mutex) {
    auto lease = TemporaryLease::take(*store_);
    EXPECT_TRUE(lease.has_value()) << lease.error();
    if (lease) lease_.emplace(std::move(*lease));
  }

  TraceStore& store() { return *store_; }
  const fs::path& root() const { return root_.path(); }

  // One request of conversation `conversation`, written to session `session`; its
  // prompt is the session name's first letter, repeated.
  void add(const std::string& session, const std::string& conversation, std::uint64_t n, std::size_t prompt_chars,
           bool write_index = true) {
    auto added = append_trace_record(*store_, sample_record(conversation, n, std::string(prompt_chars, session.front())), session);
    ASSERT_TRUE(added.has_value()) << added.error();
    // index.json follows, as the writer has it follow within a second.
    if (write_index) write_index_file();
  }

  void write_index_file() {
    auto persisted = persist_trace_index(*store_);
    ASSERT_TRUE(persisted.has_value()) << persisted.error();
  }

  std::set<std::string> sessions_left() const {
    std::set<std::string> left;
    for (const auto& summary : store_->index.at("sessions").as_array()) {
      left.insert(std::string(summary.at("id").as_string()));
    }
    return left;
  }

 private:
  qv::test::TempDir root_;
  TraceStoreHandle store_;
  std::lock_guard<std::mutex> lock_;
  std::optional<TemporaryLease> lease_;
};

json::object& summary_for(TraceStore& store, const std::string& session) {
  for (auto& summary : store.index.at("sessions").as_array()) {
    if (summary.at("id").as_string() == session_name_for_key(session)) return summary.as_object();
  }
  ADD_FAILURE() << "no session " << session;
  static json::object none;
  return none;
}

// Once the folder is over its limit, every batch removes a session or more: what
// a step looks at must stay the same however many sessions the folder holds.
TEST(TraceRetention, AStepCountsAndCopiesNoMoreAsTheFolderGrows) {
  RetentionFolder folder;
  TraceStore& store = folder.store();
  std::uint64_t n = 0;
  auto fill_to = [&](std::size_t sessions) {
    store.detail_limit_bytes = kNoLimit;
    while (store.index.at("sessions").as_array().size() < sessions) {
      folder.add("fresh-" + std::to_string(n), "conversation-" + std::to_string(n), n, 600, false);
      ++n;
    }
    folder.write_index_file();
    store.detail_limit_bytes = trace_root_size(folder.root());
  };
  // Work of 10 batches, each over the limit by its one record.
  auto work_of_steps = [&] {
    const std::uint64_t counted = trace_root_entries_counted();
    const std::uint64_t copied = trace_summaries_copied();
    const std::size_t before = store.index.at("sessions").as_array().size();
    for (int step = 0; step < 10; ++step) {
      folder.add("fresh-" + std::to_string(n), "conversation-" + std::to_string(n), n, 600);
      ++n;
    }
    EXPECT_FALSE(store.retention_notice.has_value()) << *store.retention_notice;
    // Every step removed a session or more (the usage it folds grows the index).
    EXPECT_LE(store.index.at("sessions").as_array().size(), before);
    return (trace_root_entries_counted() - counted) + (trace_summaries_copied() - copied);
  };

  fill_to(20);
  const std::uint64_t small = work_of_steps();
  fill_to(80);
  const std::uint64_t large = work_of_steps();
  EXPECT_LE(large, small) << "10 steps over 20 sessions looked at " << small << " entries, over 80 at " << large;
  // The running total the steps kept is what the folder holds.
  ASSERT_TRUE(store.folder_bytes.has_value());
  EXPECT_EQ(*store.folder_bytes, trace_root_size(folder.root()));
}

// Which sessions the size limit removes: the oldest that no request is answering
// and whose conversation none is answering, with its whole conversation, until the
// folder fits.
TEST(TraceRetention, SizeLimitRemovesTheOldestIdleConversationsUntilTheFolderFits) {
  struct Case {
    const char* name;
    // Sessions a, b, c and d, oldest first, under these conversation keys.
    std::vector<std::string> conversations;
    std::set<std::string> answering;
    // How many old sessions' worth the limit lies below the folder before the new record.
    double over_by_sessions;
    bool c_titles_a;
    std::set<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"one batch over removes the oldest", {"ka", "kb", "kc", "kd"}, {}, 0.0, false, {"a"}},
      {"far over removes the oldest until it fits", {"ka", "kb", "kc", "kd"}, {}, 1.1, false, {"a", "b"}},
      {"a session being answered stays", {"ka", "kb", "kc", "kd"}, {"a"}, 0.0, false, {"b"}},
      {"its conversation stays too", {"kac", "kb", "kac", "kd"}, {"c"}, 0.0, false, {"b"}},
      {"a conversation goes whole", {"kac", "kb", "kac", "kd"}, {}, 0.0, false, {"a", "c"}},
      {"a title session goes with the conversation it titles", {"ka", "kb", "kc", "kd"}, {}, 0.0, true, {"a", "c"}},
      {"a title session stays with an answered conversation", {"ka", "kb", "kc", "kd"}, {"a"}, 0.0, true, {"b"}},
  };
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetentionFolder folder;
    TraceStore& store = folder.store();
    std::uint64_t one_session = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::uint64_t before = trace_root_size(folder.root());
      folder.add(names[i], names[i], i + 1, 20000);
      if (i == 1) one_session = trace_root_size(folder.root()) - before;
    }
    // Sessions of one conversation: the keys the client sent them under.
    for (std::size_t i = 0; i < names.size(); ++i) summary_for(store, names[i])["clientConversationKey"] = c.conversations[i];
    if (c.c_titles_a) {
      // Session c is the title request of a's conversation: the list links it there.
      const std::string prompt(platform::trim_space(summary_for(store, "a").at("firstPrompt").as_string()));
      ASSERT_FALSE(prompt.empty());
      json::object& title = summary_for(store, "c");
      title["titlePromptHash"] = sha256_hex(prompt);
      title["hidden"] = true;
    }
    auto persisted = persist_trace_index(store);
    ASSERT_TRUE(persisted.has_value()) << persisted.error();
    {
      std::lock_guard answer_path(store.answer_path_mutex);
      for (const auto& name : c.answering) store.active_sessions[session_name_for_key(name)] = 1;
    }
    store.detail_limit_bytes =
        trace_root_size(folder.root()) - static_cast<std::uint64_t>(c.over_by_sessions * static_cast<double>(one_session));
    folder.add("new", "knew", 100, 10);

    std::set<std::string> expected{session_name_for_key("new")};
    for (const auto& name : names) {
      if (!c.removed.contains(name)) expected.insert(session_name_for_key(name));
    }
    EXPECT_EQ(folder.sessions_left(), expected);
    for (const auto& name : names) {
      EXPECT_EQ(fs::exists(folder.root() / (session_name_for_key(name) + ".jsonl")), !c.removed.contains(name)) << name;
    }
    EXPECT_EQ(store.index.at("usageOnly").at("summaries").as_array().size(), c.removed.size());
    EXPECT_LE(trace_root_size(folder.root()), store.detail_limit_bytes);
    ASSERT_TRUE(store.folder_bytes.has_value());
    EXPECT_EQ(*store.folder_bytes, trace_root_size(folder.root()));
  }
}

// A folder of hand-made summaries opened twice: one store keeps its index held, as
// the gateway's writer does, the other has it taken back as a tree. Each step of
// the size limit must remove the same conversation from both, leave the held one
// held, and leave index.json what the tree gives, byte for byte.
TEST(TraceRetention, AHeldIndexRemovesWhatTheTreeRemoves) {
  struct Session {
    std::string name;
    std::optional<std::string> key;  // none: no "clientConversationKey"
    std::optional<std::string> updated;  // none: no "updatedAt"
    std::string source = "codex-cli";
    bool titles_first = false;  // the title request of the first session's prompt
  };
  struct Case {
    const char* name;
    std::vector<Session> sessions;
    std::set<std::string> answering;
    // Conversation keys that the statistics give sessions over their own.
    std::map<std::string, std::string> overlay_keys;
  };
  const std::string t0 = "2024-01-01T00:00:00.000Z";
  const std::string t1 = "2024-01-01T00:00:01.000Z";
  const std::string t2 = "2024-01-01T00:00:02.000Z";
  const std::vector<Case> cases = {
      {"ties in updatedAt go in list order",
       {{"a", "ka", t2}, {"b", "kb", t1}, {"c", "kc", t1}, {"d", "kd", t0}, {"e", "ke", t1}}, {}, {}},
      {"a summary without updatedAt is the oldest", {{"a", "ka", t1}, {"b", "kb", std::nullopt}, {"c", "kc", t0}}, {}, {}},
      {"a conversation goes whole, by key and source",
       {{"a", "k1", t1}, {"b", "kb", t0}, {"c", "k1", t2}, {"d", "k1", t2, "claude-code"}, {"e", "", t0}, {"f", "", t0}},
       {},
       {}},
      {"answered sessions and their conversations stay",
       {{"a", "k1", t0}, {"b", "kb", t1}, {"c", "k1", t2}, {"d", std::nullopt, t0}, {"e", std::nullopt, t0}},
       {"c", "d"},
       {}},
      {"a key the statistics give joins a conversation",
       {{"a", "k1", t0}, {"b", "kb", t1}, {"c", "kc", t2}, {"d", "kd", t2}},
       {},
       {{"c", "k1"}, {"b", "kz"}}},
      {"a title session goes with the conversation it titles",
       {{"a", "ka", t1}, {"b", "kb", t0}, {"c", "kc", t2, "codex-cli", true}, {"d", "kd", t2}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::TempDir held_root;
    qv::test::TempDir tree_root;
    for (const fs::path& root : {held_root.path(), tree_root.path()}) {
      json::array summaries;
      for (const auto& session : c.sessions) {
        const std::string id = session_name_for_key(session.name);
        const fs::path log = root / (id + ".jsonl");
        qv::test::write_text(log, "{\"pad\":\"" + std::string(1000, 'x') + "\"}\n");
        json::object summary{{"id", id},
                             {"jsonlPath", log.string()},
                             {"source", session.source},
                             {"startedAt", t0},
                             {"firstPrompt", "prompt of " + session.name},
                             {"captureClassificationVersion", 1},
                             {"costSnapshotVersion", 1},
                             {"cacheHitUsage", json::object{}},
                             {"usageByModel", json::object{}},
                             {"nativeUsage", json::array{}},
                             {"traceCount", 1},
                             {"totalTokens", 3}};
        if (session.key) summary["clientConversationKey"] = *session.key;
        if (session.updated) summary["updatedAt"] = *session.updated;
        if (session.titles_first) {
          summary["titlePromptHash"] = sha256_hex("prompt of " + c.sessions.front().name);
          summary["hidden"] = true;
        }
        summaries.emplace_back(std::move(summary));
      }
      const json::value index = json::object{{"sessions", std::move(summaries)}, {"version", 1}};
      qv::test::write_text(root / kIndexFileName, core::write_json(index, core::JsonStyle::pretty));
    }
    TraceStoreHandle held = open_store(held_root.path(), kNoLimit, true);
    TraceStoreHandle tree = open_store(tree_root.path(), kNoLimit, true);
    hold_gateway_lease(held);
    hold_gateway_lease(tree);
    join_statistics_workers();
    std::scoped_lock lock(held->mutex, tree->mutex);
    ASSERT_TRUE(held->index.held());
    (void)tree->index.tree();
    for (TraceStore* store : {held.get(), tree.get()}) {
      std::lock_guard answer_path(store->answer_path_mutex);
      for (const auto& name : c.answering) store->active_sessions[session_name_for_key(name)] = 1;
      for (const auto& [name, key] : c.overlay_keys) {
        store->classification_overlay[session_name_for_key(name)] = json::object{{"clientConversationKey", key}};
      }
    }
    const auto files_left = [](const fs::path& root) {
      std::set<std::string> names;
      for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().extension() == ".jsonl") names.insert(entry.path().filename().string());
      }
      return names;
    };
    const bool has_title = std::ranges::any_of(c.sessions, &Session::titles_first);
    // The tree's index as if its folder were the held one's: only the log paths differ.
    const auto as_held = [&](std::string text) {
      const std::string from = tree_root.path().string();
      const std::string to = held_root.path().string();
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
      return text;
    };
    // One conversation a step: the folder is over its limit by a byte.
    for (std::size_t step = 0; step < c.sessions.size(); ++step) {
      SCOPED_TRACE(step);
      for (TraceStore* store : {held.get(), tree.get()}) {
        store->folder_bytes.reset();
        store->detail_limit_bytes = trace_root_size(store->trace_root) - 1;
        auto done = enforce_trace_size_limit(*store, true);
        ASSERT_TRUE(done.has_value()) << done.error();
      }
      EXPECT_EQ(files_left(held_root.path()), files_left(tree_root.path()));
      EXPECT_EQ(held->index.held(), !has_title);
      EXPECT_EQ(index_text_to_write(*held), as_held(index_text_to_write(*tree)));
    }
    EXPECT_LT(files_left(held_root.path()).size(), c.sessions.size());

    // The writer goes on finding the summaries left where they now stand.
    const std::string last = c.sessions.back().name;
    for (TraceStore* store : {held.get(), tree.get()}) {
      store->detail_limit_bytes = kNoLimit;
      auto added = append_trace_record(*store, sample_record(last, 100), last);
      ASSERT_TRUE(added.has_value()) << added.error();
      ASSERT_TRUE(persist_trace_index(*store).has_value());
    }
    const auto held_text = core::read_regular_file(held_root.path() / kIndexFileName, core::kGuardedTargetCap);
    const auto tree_text = core::read_regular_file(tree_root.path() / kIndexFileName, core::kGuardedTargetCap);
    ASSERT_TRUE(held_text && *held_text && tree_text && *tree_text);
    EXPECT_EQ(**held_text, as_held(**tree_text));
  }
}

// A removal whose usage cannot be folded puts the held index back as it was, still
// held, and the writer still finds the summaries where they stand.
TEST(TraceRetention, AFailedRemovalPutsTheHeldIndexBack) {
  qv::test::TempDir root;
  TraceStoreHandle store = open_store(root.path(), kNoLimit, true);
  hold_gateway_lease(store);
  std::lock_guard lock(store->mutex);
  for (std::uint64_t n = 0; n < 3; ++n) {
    const std::string key = "k" + std::to_string(n);
    auto added = append_trace_record(*store, sample_record(key, n + 1, std::string(2000, 'p')), key);
    ASSERT_TRUE(added.has_value()) << added.error();
  }
  store->index.hold();
  ASSERT_TRUE(store->index.held());
  // A "usageOnly" from outside that no fold may replace.
  store->index.without_sessions().get_object()["usageOnly"] = "kept as it is";
  const std::string before = index_text_to_write(*store);

  store->folder_bytes.reset();
  store->detail_limit_bytes = trace_root_size(root.path()) - 1;
  auto done = enforce_trace_size_limit(*store, true);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), msg::kUsageOnlyInvalid);
  EXPECT_TRUE(store->index.held());
  EXPECT_EQ(index_text_to_write(*store), before);

  store->detail_limit_bytes = kNoLimit;
  auto added = append_trace_record(*store, sample_record("k2", 10), "k2");
  ASSERT_TRUE(added.has_value()) << added.error();
  auto copy = store->index.copy_sessions();
  ASSERT_EQ(copy.as_array().size(), 3u);
  EXPECT_EQ(copy.as_array()[2].at("id"), json::value(session_name_for_key("k2")));
  EXPECT_EQ(copy.as_array()[2].at("traceCount"), json::value(2));
}

// Under the gateway's lease index.json follows the writer's cadence: a folder kept
// at its limit removes conversations after every batch, and rewriting the whole
// index for each would cost more the more sessions the folder holds.
TEST(TraceRetention, UnderTheGatewaysLeaseRemovalsLeaveIndexJsonToTheWriter) {
  qv::test::TempDir root;
  TraceStoreHandle store = open_store(root.path(), kNoLimit, true);
  hold_gateway_lease(store);
  std::lock_guard lock(store->mutex);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto added = append_trace_record(*store, sample_record(names[i], i + 1, std::string(20000, names[i].front())), names[i]);
    ASSERT_TRUE(added.has_value()) << added.error();
  }
  // What removing one old session frees: its log and its content store.
  const fs::path b_log = root.path() / (session_name_for_key("b") + ".jsonl");
  const std::uint64_t one_session = regular_file_bytes(b_log) + content_store_files_size(b_log);
  ASSERT_TRUE(persist_trace_index(*store).has_value());
  const auto written = core::read_regular_file(root.path() / kIndexFileName, core::kGuardedTargetCap);
  ASSERT_TRUE(written && *written);

  // Over by a little more than two sessions: the three oldest go.
  store->detail_limit_bytes = trace_root_size(root.path()) - one_session * 21 / 10;
  auto added = append_trace_record(*store, sample_record("new", 100, "n"), "new");
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_FALSE(store->retention_notice.has_value()) << *store->retention_notice;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(fs::exists(root.path() / (session_name_for_key(names[i]) + ".jsonl")), i >= 3) << names[i];
  }
  EXPECT_EQ(core::read_regular_file(root.path() / kIndexFileName, core::kGuardedTargetCap), written);
  EXPECT_TRUE(store->index_dirty);

  // The writer's next index write lists what is left, and the folder fits.
  ASSERT_TRUE(drain_trace_queue(*store, true).has_value());
  auto on_disk = core::read_regular_file(root.path() / kIndexFileName, core::kGuardedTargetCap);
  ASSERT_TRUE(on_disk && *on_disk);
  auto parsed = core::parse_json(**on_disk);
  ASSERT_TRUE(parsed.has_value());
  std::set<std::string> listed;
  for (const auto& summary : parsed->at("sessions").as_array()) listed.insert(std::string(summary.at("id").as_string()));
  EXPECT_EQ(listed, (std::set<std::string>{session_name_for_key("d"), session_name_for_key("e"), session_name_for_key("new")}));
  EXPECT_EQ(parsed->at("usageOnly").at("summaries").as_array().size(), 3u);
  EXPECT_LE(trace_root_size(root.path()), store->detail_limit_bytes);
}

}  // namespace
}  // namespace qv::traces
