// A fetched catalog is stored only when nothing it belongs to changed while the
// service was asked; a registry update in between resolves it again.

#include "catalog/model_fetch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "catalog/messages.hpp"
#include "catalog/catalog_identity.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::catalog {
namespace {

namespace json = boost::json;

// Holds a program state with one connection, c1, which is also the selected Codex connection, and
// a cache file containing "old bytes". That text is no valid catalog, so finding it unchanged
// later proves that a refused result wrote nothing. Tests change core_ between job() and apply()
// to act out a change during the fetch.
class LateFetch : public ::testing::Test {
 protected:
  LateFetch() {
    core_.data_root = dir_.path();
    core_.isolated = true;
    core::Provider connection;
    connection.id = "c1";
    connection.display_name = "Fake";
    connection.base_url = "https://models.example/v1";
    connection.bearer_token = "sk-old";
    connection.adapter = "auto";
    connection.codex_api_format = "responses";
    core_.settings.connections.push_back(connection);
    core_.settings.selected = json::object{{"codex", "c1"}};
    qv::test::write_text(cache_path(), "old bytes");
  }

  // Prepares a fetch of c1 from the state as it is now. Later edits of core_ do not reach the
  // returned job, which is what lets apply() notice them.
  ModelFetchJob job() {
    auto prepared = prepare_model_fetch(core_, "fetchProviderModels", json::object{{"providerId", "c1"}}, false);
    EXPECT_TRUE(prepared) << prepared.error();
    return *prepared;
  }
  // Applies a fixed one-entry list and folds both outcomes into one string: the stored entries as
  // JSON, or the error message. A test can then compare either with a single expectation.
  std::string apply(const ModelFetchJob& prepared) {
    auto applied = apply_fetched_models(core_, prepared, json::array{json::object{{"id", "m1"}}}, false);
    return applied ? core::write_json(json::value(*applied)) : applied.error();
  }
  // The name depends on the folder and the connection id, so it stays the same when a test changes
  // the key.
  std::filesystem::path cache_path() const { return model_cache_file_name(dir_.path(), "c1"); }

  qv::test::TempDir dir_;
  core::Vorna core_;
};

// Applies one job against several altered states. Each change is undone before the next, so every
// refusal has a single cause.
TEST_F(LateFetch, ChangesDuringTheFetchRefuseTheResultAndKeepTheOldCache) {
  ModelFetchJob prepared = job();
  EXPECT_TRUE(prepared.context.writes_suppressed);

  core_.settings.connections[0].bearer_token = "sk-new";
  EXPECT_EQ(apply(prepared), msg::kConnectionChangedLate);
  core_.settings.connections[0].bearer_token = "sk-old";

  // The repair counter is compared with the value at preparation, so a cache repair during the
  // fetch refuses the result even though the connection is the same.
  ++core_.model_cache_repair_revision;
  EXPECT_EQ(apply(prepared), msg::kCacheRepairedLate);
  --core_.model_cache_repair_revision;

  // The copy brings the connection back after the list is emptied. A connection that is gone gets
  // its own message, different from one that was changed.
  auto kept = core_.settings.connections;
  core_.settings.connections.clear();
  EXPECT_EQ(apply(prepared), msg::kConnectionDeletedLate);
  core_.settings.connections = kept;
  EXPECT_EQ(qv::test::read_text(cache_path()), "old bytes");

  // A registry update in between: the entries are resolved again before they are stored.
  ++core_.metadata_revision;
  // The raw entry is only {"id":"m1"}, so "capabilitySources" in the result shows that the entries
  // were resolved during application. Unlike the changes above, a moved metadata revision does not
  // refuse the result.
  const std::string stored = apply(prepared);
  EXPECT_NE(stored.find("\"capabilitySources\""), std::string::npos) << stored;
  auto cache = core::parse_json(qv::test::read_text(cache_path()));
  ASSERT_TRUE(cache) << qv::test::read_text(cache_path());
  // The stored identity is that of the connection with its first key, which was put back above.
  EXPECT_EQ(cache->at("connectionId").as_string(), catalog_identity(core_.settings.connections[0]));
}

// fetchProviderModels names its connection by providerId, and both an unknown id and null
// arguments count as a deleted connection. fetchModels works on the selected connection, so
// expectedProviderId must name c1; leaving it out is refused like naming c2.
TEST_F(LateFetch, PreparationRefusals) {
  struct Case {
    const char* operation;
    const char* args;
    std::string message;
  };
  const Case cases[] = {
      {"fetchProviderModels", R"({"providerId":"gone"})", msg::kConnectionDeletedReload},
      {"fetchProviderModels", "null", msg::kConnectionDeletedReload},
      {"fetchModels", "{}", msg::kConnectionSwitched},
      {"fetchModels", R"({"expectedProviderId":"c2"})", msg::kConnectionSwitched},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_model_fetch(core_, c.operation, *core::parse_json(c.args), false);
    ASSERT_FALSE(prepared) << c.operation << " " << c.args;
    EXPECT_EQ(prepared.error(), c.message) << c.operation << " " << c.args;
  }
  // Only a JSON boolean asks for a refresh. The string "true" does not refuse the job, it just
  // leaves refresh off.
  auto refresh_text = prepare_model_fetch(core_, "fetchModels",
                                          *core::parse_json(R"({"expectedProviderId":"c1","refresh":"true"})"), false);
  ASSERT_TRUE(refresh_text);
  EXPECT_FALSE(refresh_text->refresh);
}

// The subscription layer's answer for a subscription connection, as it stands in
// for that layer here.
class ScriptedSource final : public SubscriptionModelSource {
 public:
  explicit ScriptedSource(std::expected<json::value, std::string> answer) : answer_(std::move(answer)) {}
  net::Awaitable<std::expected<json::value, std::string>> fetch_subscription_models(core::Provider connection) override {
    // Kept so that the test can see which account the fetch passed on.
    asked_for = connection.subscription_account_id;
    // Returns a copy of the member, so the same source could answer again.
    co_return answer_;
  }
  std::string asked_for;

 private:
  std::expected<json::value, std::string> answer_;
};

TEST_F(LateFetch, ASubscriptionConnectionsListComesFromItsSource) {
  // The account id is what makes c1 a subscription connection. It must be set before job(), which
  // reads it into the job.
  core_.settings.connections[0].subscription_account_id = "acct-1";
  // Prepares a new job for each source and swaps the source in. io.run() returns once the
  // coroutine has finished, so the future is ready when get() is called.
  auto fetch = [&](std::shared_ptr<ScriptedSource> source) {
    ModelFetchJob prepared = job();
    EXPECT_TRUE(prepared.subscription);
    prepared.subscription_source = source;
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, fetch_connection_models(prepared), boost::asio::use_future);
    io.run();
    auto entries = answer.get();
    return entries ? core::write_json(json::value(*entries)) : entries.error();
  };
  auto listed = std::make_shared<ScriptedSource>(core::parse_json(R"([{"id":"m1"}])").value());
  EXPECT_EQ(fetch(listed), R"([{"id":"m1"}])");
  EXPECT_EQ(listed->asked_for, "acct-1");
  // An object instead of an array is refused as an invalid catalog, while an error from the
  // source, as in the next check, is passed on word for word.
  EXPECT_EQ(fetch(std::make_shared<ScriptedSource>(json::value(json::object{}))), msg::kSubscriptionCatalogInvalid);
  EXPECT_EQ(fetch(std::make_shared<ScriptedSource>(std::unexpected(std::string("订阅模型目录请求失败")))),
            "订阅模型目录请求失败");
  // Without a source the operation counts as not available, and the message ends with the name of
  // the operation that job() asked for.
  EXPECT_EQ(fetch(nullptr), std::string(core::msg::kOperationNotAvailable) + "fetchProviderModels");
}

}  // namespace
}  // namespace qv::catalog

namespace qv::catalog {
namespace {

// The Codex sign-in as the client integration would give it: a record that the
// test changes between preparation and application.
class ScriptedOfficial final : public OfficialCatalog {
 public:
  // Keeps its own copy of the record from the moment it was taken. Changing
  // ScriptedOfficial::record later leaves the source in a prepared job as it was, so the two can
  // differ.
  class Source final : public OfficialModelSource {
   public:
    explicit Source(json::value record) : record_(std::move(record)) {}
    json::value record() const override { return record_; }
    net::Awaitable<std::expected<json::array, std::string>> fetch() const override {
      co_return json::array{json::object{{"id", "official-m"}}};
    }

   private:
    json::value record_;
  };

  std::expected<std::shared_ptr<const OfficialModelSource>, std::string> take(const core::Vorna&,
                                                                             bool refresh) const override {
    // take() is const, hence the mutable member. It shows the test whether the refresh flag
    // arrived.
    last_refresh = refresh;
    // A non-empty failure makes every take() fail with that text until the test clears it.
    if (!failure.empty()) return std::unexpected(failure);
    return std::make_shared<const Source>(record);
  }

  json::value record = json::object{{"baseUrl", "https://api.openai.com/v1"}};
  std::string failure;
  mutable bool last_refresh = false;
};

// Covers preparation, fetch and application when no connection is selected for Codex. The one
// fetched list is then applied again after each kind of change, with the earlier change undone
// first.
TEST_F(LateFetch, WithoutACodexConnectionTheOfficialCatalogueIsShownUnlessItsSourceChanged) {
  core_.settings.selected = json::object{};
  auto official = std::make_shared<ScriptedOfficial>();
  // With neither a selected connection nor an official catalogue, there is nothing to fetch from.
  EXPECT_EQ(prepare_model_fetch(core_, "fetchModels", json::object{}, false).error(),
            std::string(core::msg::kOperationNotAvailable) + "fetchModels");
  official->failure = "客户端登录已更改，请重新加载模型目录";
  EXPECT_EQ(prepare_model_fetch(core_, "fetchModels", json::object{}, false, official).error(), official->failure);
  official->failure.clear();

  auto prepared = prepare_model_fetch(core_, "fetchModels", json::object{{"refresh", true}}, false, official);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(official->last_refresh);
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, fetch_connection_models(*prepared), boost::asio::use_future);
  io.run();
  auto fetched = answer.get();
  ASSERT_TRUE(fetched) << fetched.error();
  const json::array entries = *fetched;

  auto applied = apply_fetched_models(core_, *prepared, entries, false);
  ASSERT_TRUE(applied) << applied.error();
  // The entry comes back exactly as the source gave it, without the capability fields that a
  // connection's entries receive.
  EXPECT_EQ(core::write_json(json::value(*applied)), R"([{"id":"official-m"}])");

  // The job still holds the source with the v1 address, so the v2 record now counts as a changed
  // sign-in.
  official->record = json::object{{"baseUrl", "https://api.openai.com/v2"}};
  EXPECT_EQ(apply_fetched_models(core_, *prepared, entries, false).error(), msg::kOfficialChangedLate);
  official->record = json::object{{"baseUrl", "https://api.openai.com/v1"}};
  // Selecting a Codex connection in the meantime also refuses the official list, although its
  // record is back to the first value.
  core_.settings.selected = json::object{{"codex", "c1"}};
  EXPECT_EQ(apply_fetched_models(core_, *prepared, entries, false).error(), msg::kOfficialChangedLate);
  core_.settings.selected = json::object{};
  ++core_.model_cache_repair_revision;
  EXPECT_EQ(apply_fetched_models(core_, *prepared, entries, false).error(), msg::kCacheRepairedLate);
  // The official catalogue is never stored as a connection's catalog.
  EXPECT_EQ(qv::test::read_text(cache_path()), "old bytes");
}

}  // namespace
}  // namespace qv::catalog
