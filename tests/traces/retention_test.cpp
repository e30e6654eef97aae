#include <cstdint>
#include <filesystem>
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
#include "traces/retention.hpp"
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
