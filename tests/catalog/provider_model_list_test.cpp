// Fetching a provider's model list against fake services on 127.0.0.1, and the
// model cache file and Codex model catalog that a fetch stores.

#include "catalog/provider_model_list.hpp"

#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "catalog/catalog_identity.hpp"
#include "catalog/codex_model_catalog.hpp"
#include "catalog/messages.hpp"
#include "catalog/model_cache_file.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace qv::catalog {
namespace {

namespace json = boost::json;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;
using Fetched = std::expected<json::array, std::string>;

const std::filesystem::path kFixtures = std::filesystem::path(QV_FIXTURE_DIR) / "catalog";

// Runs one fetch to its end on the calling thread. io.run() returns when no work is left, so get()
// does not block, and it rethrows an exception that left the coroutine.
Fetched run_fetch(ModelFetchRequest request) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, fetch_provider_model_list(std::move(request)), boost::asio::use_future);
  io.run();
  return future.get();
}

// Keeps the order of the entries, so comparisons also check the sorting. An entry without a string
// id throws and fails the test.
std::vector<std::string> ids_of(const json::array& entries) {
  std::vector<std::string> ids;
  for (const auto& entry : entries) ids.emplace_back(entry.at("id").as_string());
  return ids;
}

// Gives each test its own data folder, Codex folder and fake service. Nothing is stored at the
// start, so a cache file found later was written during that test.
class ModelListFetch : public ::testing::Test {
 protected:
  ModelListFetch() {
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(codex());
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path codex() const { return dir_.path() / "codex"; }

  // Builds a request for c1, which is also the selected Codex connection. The key is a parameter
  // because it is part of the catalog's identity: another key makes a stored list foreign.
  ModelFetchRequest request(bool refresh, std::string key = "sk-list-key") const {
    ModelFetchRequest out;
    out.context.data_folder = data();
    out.context.codex_home = codex();
    out.context.selected_codex_connection = "c1";
    out.context.tracing = true;
    out.connection.id = "c1";
    out.connection.display_name = "Fake";
    // The address ends in the chat path while the fake answers at /v1/models, so the list address
    // has to be derived from this one.
    out.connection.base_url = fake_.url("/v1/chat/completions");
    out.connection.bearer_token = std::move(key);
    out.connection.adapter = "auto";
    out.connection.codex_api_format = "responses";
    out.refresh = refresh;
    return out;
  }

  qv::test::TempDir dir_;
  FakeUpstream fake_;
};

TEST_F(ModelListFetch, RefreshStoresTheMergedCatalogAndTheCodexCatalog) {
  // This model cache must be in the Codex folder before the fetch, because the generated catalog
  // is compared with a fixture further down.
  std::filesystem::copy_file(kFixtures / "models_cache.json", codex() / kCodexModelCacheFile);
  // Five records become three entries. "a-model" takes its id from the name, the record with
  // neither id nor name is dropped, and the two "b-model" records are merged.
  fake_.answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[
      {"id":"b-model","owned_by":"acme","supported_endpoint_types":["openai","anthropic"]},
      {"id":"A-model","context_length":64000,"pricing":{"currency":"USD","unit":"per_token","input":0.000001}},
      {"name":"a-model"},
      {"object":"model"},
      {"id":"b-model","native_endpoints":["/v1/responses"],"display_name":"Bee"}]})"));
  auto fetched = run_fetch(request(true));
  ASSERT_TRUE(fetched) << fetched.error();
  // Ids that differ only in case stay separate entries, and the result is sorted rather than left
  // in the service's order.
  EXPECT_EQ(ids_of(*fetched), (std::vector<std::string>{"A-model", "a-model", "b-model"}));
  // The merged entry combines both records: messages come from the first one's endpoint types, the
  // responses path and the display name from the second.
  const json::object& merged = fetched->at(2).as_object();
  EXPECT_EQ(core::write_json(merged.at("protocols")), R"(["anthropic-messages","openai-responses"])");
  EXPECT_EQ(merged.at("displayName"), json::value("Bee"));
  EXPECT_TRUE(fetched->at(0).as_object().contains("capabilitySources"));

  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-list-key");
  EXPECT_EQ(seen[0].header("x-tolvan-prices"), "1");
  EXPECT_EQ(seen[0].header("accept"), "application/json");

  auto stored = core::parse_json(qv::test::read_text(model_cache_file_name(data(), "c1")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("version"), json::value(3));
  // The identity is computed from a freshly built request, so it has to come out the same for an
  // equal address and key.
  EXPECT_EQ(stored->at("connectionId").as_string(), catalog_identity(request(true).connection));
  EXPECT_EQ(ids_of(stored->at("entries").as_array()), ids_of(*fetched));
  // Compares the whole text, so a change in key order or formatting also needs a new golden file.
  EXPECT_EQ(qv::test::read_text(codex() / kCodexModelCatalogFile),
            qv::test::read_text(kFixtures / "codex-model-catalog.golden.json"));

  // Without a refresh the stored catalog answers and no request goes out.
  auto again = run_fetch(request(false));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(ids_of(*again), ids_of(*fetched));
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(ModelListFetch, FailuresNameTheirCause) {
  // A second service that only the redirect points to. Any request arriving there would show that
  // the redirect was followed.
  FakeUpstream elsewhere;
  // The text {"data":[]} is 11 characters long and replaces 11 spaces, so the body keeps exactly
  // the length of the cap and is still valid JSON.
  std::string exact(kModelListBodyCap, ' ');
  exact.replace(0, 11, R"({"data":[]})");
  struct Case {
    FakeAnswer answer;
    std::string message;
  };
  // The oversized body holds only spaces, which is not valid JSON either, yet the size is what
  // gets reported. An HTTP error status is reported without looking at the body.
  const Case cases[] = {
      {FakeAnswer::json(401, R"({"error":"no"})"), "模型列表刷新失败： HTTP 401"},
      {FakeAnswer::json(200, std::string(kModelListBodyCap + 1, ' ')), "模型列表刷新失败：模型目录超过 8 MB"},
      {FakeAnswer::json(302, "{}").header("location", elsewhere.url("/v1/models")), "模型列表刷新失败： HTTP 302"},
      {FakeAnswer::json(200, "not json"), "模型列表刷新失败：模型目录 JSON 无效"},
      {FakeAnswer::json(200, R"({"data":{}})"), "模型列表刷新失败：模型目录格式无效"},
  };
  for (const auto& c : cases) {
    fake_.answer("GET", "/v1/models", c.answer);
    auto fetched = run_fetch(request(true));
    ASSERT_FALSE(fetched) << c.message;
    EXPECT_EQ(fetched.error(), c.message);
    // A failed fetch leaves no cache file behind. The cases share one data folder, so none of them
    // may store anything.
    EXPECT_FALSE(std::filesystem::exists(model_cache_file_name(data(), "c1"))) << c.message;
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "a redirect carried the key to another host";

  // Exactly at the cap the list is read; an empty list is stored and gives nothing.
  fake_.answer("GET", "/v1/models", FakeAnswer::json(200, exact));
  // The empty key makes this request differ from those before: without a key, none of the headers
  // checked below may be sent.
  auto fetched = run_fetch(request(true, ""));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_TRUE(fetched->empty());
  // Keeps the list alive for the reference to its last element. The earlier cases went to the same
  // service, so only the last request belongs to this fetch.
  const auto requests = fake_.requests();
  const auto& last = requests.back();
  for (const char* header : {"authorization", "x-api-key", "anthropic-version"}) {
    EXPECT_FALSE(last.has_header(header)) << header;
  }
}

// Without a refresh and without a stored catalog, the imported ids become the list, and the
// service is not asked. The number 7 is no id and is skipped. The list is also stored, like a
// fetched one.
TEST_F(ModelListFetch, ImportedIdsStandInWithoutACatalog) {
  ModelFetchRequest with_imports = request(false);
  with_imports.context.imported_model_ids = json::object{{"c1", json::array{"gpt-4o", 7, "house-import"}}};
  auto fetched = run_fetch(with_imports);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(ids_of(*fetched), (std::vector<std::string>{"gpt-4o", "house-import"}));
  EXPECT_EQ(fetched->at(0).at("vendor").as_string(), msg::kImportedVendor);
  // The ids say nothing about protocols, so these entries must not count as having declared any.
  EXPECT_EQ(fetched->at(0).at("protocolsDeclared"), json::value(false));
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(std::filesystem::exists(model_cache_file_name(data(), "c1")));
}

TEST_F(ModelListFetch, StoredCatalogIsReadOnlyForItsOwnIdentity) {
  fake_.answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[{"id":"m1"}]})"));
  ASSERT_TRUE(run_fetch(request(true)));
  CatalogContext context = request(false).context;
  // The imported id differs from the stored "m1", so the ids show which of the two lists was read.
  context.imported_model_ids = json::object{{"c1", json::array{"imported-1"}}};

  auto same = read_model_cache_file(context, request(false).connection);
  ASSERT_TRUE(same);
  EXPECT_EQ(ids_of(*same), std::vector<std::string>{"m1"});
  // The new key no longer fits the stored identity. The file is passed over without an error, and
  // the imported ids stand in.
  auto changed = read_model_cache_file(context, request(false, "sk-new").connection);
  ASSERT_TRUE(changed);
  EXPECT_EQ(ids_of(*changed), std::vector<std::string>{"imported-1"});

  const auto path = model_cache_file_name(data(), "c1");
  // Replaces the cache file, reads it and returns the error, or "(read)" if the read succeeded. It
  // also checks that the damaged text stays on disk as it was.
  auto damaged = [&](const std::string& text) {
    qv::test::write_text(path, text);
    auto read = read_model_cache_file(context, request(false).connection);
    EXPECT_EQ(qv::test::read_text(path), text) << "a failed read changed the file";
    return read ? std::string("(read)") : read.error();
  };
  // The damaged file needs the right identity; with another one it would be passed over as foreign
  // before its entries mattered.
  const std::string identity = catalog_identity(request(false).connection);
  // Valid JSON with entries of the wrong kind is reported as invalid, while text that does not
  // parse is reported as corrupt.
  EXPECT_EQ(damaged(R"({"connectionId":")" + identity + R"(","adapter":"auto","entries":{}})"), msg::kModelCacheInvalid);
  EXPECT_EQ(damaged("{oops"), msg::kModelCacheCorrupt);

  // The old file has to go first, because create_symlink fails when the path exists.
  std::filesystem::remove(path);
  qv::test::write_text(dir_.path() / "elsewhere.json", "{}");
  std::filesystem::create_symlink(dir_.path() / "elsewhere.json", path);
  auto linked = read_model_cache_file(context, request(false).connection);
  ASSERT_FALSE(linked);
  // The link's target holds valid JSON, so the refusal is about the link itself and not about what
  // it leads to.
  EXPECT_EQ(linked.error(), core::msg::kLinkRefused);
}

}  // namespace
}  // namespace qv::catalog
