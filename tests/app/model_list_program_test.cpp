// The model-list operations through the running program in line mode: the fetch
// reaches a fake model-list service and its result is stored as the connection's
// catalog; refusals come back as the operation's answer.

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "catalog/catalog_identity.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace json = boost::json;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

using qv::test::answers_of;

TEST(ModelListProgram, FetchStoresTheCatalogAndRefusalsAreAnswers) {
  qv::test::TempDir dir;
  FakeUpstream fake;
  fake.answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[{"id":"b-model"},{"id":"a-model"}]})"));
  ASSERT_EQ(qv::test::prepare_data_folder(QV_PROGRAM_PATH, dir.path(), fake.url("/v1"), "sk-list"), "");

  const std::string input =
      R"({"requestId":1,"method":"fetchProviderModels","args":[{"providerId":"c1","refresh":true}]})" "\n"
      R"({"requestId":2,"method":"fetchProviderModels","args":[{"providerId":"nope"}]})" "\n"
      R"({"requestId":3,"method":"fetchModels","args":[{}]})" "\n";
  auto run = qv::test::run_program(QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc"}, {}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto answers = answers_of(run.out);
  ASSERT_EQ(answers.size(), 3u) << run.out;

  const json::value* entries = core::member(answers[1], "result");
  ASSERT_TRUE(entries && entries->is_array()) << core::write_json(answers[1]);
  ASSERT_EQ(entries->as_array().size(), 2u);
  EXPECT_EQ(entries->as_array()[0].at("id"), json::value("a-model"));
  EXPECT_EQ(core::json_str(answers[2], "error"), "连接已删除，请重新加载");
  EXPECT_EQ(core::json_str(answers[3], "error"), "连接已切换，请重新加载模型目录");
  // A refresh given as text is no refresh: the stored catalog answers without a request.
  auto again = qv::test::run_program(
      QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc"}, {},
      R"({"requestId":4,"method":"fetchModels","args":[{"expectedProviderId":"c1","refresh":"true"}]})" "\n");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  answers = answers_of(again.out);
  const json::value* stored = core::member(answers[4], "result");
  ASSERT_TRUE(stored && stored->is_array()) << core::write_json(answers[4]);
  EXPECT_EQ(stored->as_array().size(), 2u);
  EXPECT_EQ(fake.requests().size(), 1u);

  auto cache = core::parse_json(qv::test::read_text(catalog::model_cache_file_name(dir.path(), "c1")));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->at("connectionId").as_string(), catalog::catalog_identity(fake.url("/v1"), "sk-list"));
  EXPECT_EQ(cache->at("entries").as_array().size(), 2u);
}

}  // namespace
}  // namespace qv::app
