// The running program marks a model that an upstream says is retired: the error
// answer passes to the client unchanged, and retired-models.json then holds a
// seven-day mark under the key of this connection, its identity and the model.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "catalog/catalog_identity.hpp"
#include "catalog/retired_models.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway_harness.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::gateway::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

constexpr const char* kKey = "sk-retired-secret-0123456789";
constexpr const char* kRetiredAnswer = R"({"error":{"message":"The model gpt-x has been deprecated"}})";

// The mark is written off the network threads after the answer went out; wait
// for the file rather than for a time.
bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 400 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(50ms);
  return std::filesystem::exists(path);
}

TEST(RetiredModelMarks, ProgramMarksAModelTheUpstreamRetired) {
  qv::test::TempDir dir;
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses", FakeAnswer::json(404, kRetiredAnswer));
  const std::string base_url = fake.url("/v1");
  ASSERT_EQ(qv::test::prepare_data_folder(QV_PROGRAM_PATH, dir.path(), base_url, kKey), "");
  qv::test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc"});
  const std::uint16_t port = qv::test::start_traced_gateway(program);
  ASSERT_NE(port, 0);

  const std::uint64_t before = core::now_unix_ms();
  Reply reply = send(port, "POST", "/v1/responses", R"({"model":"gpt-x","input":"hi"})",
                     {{"content-type", "application/json"}});
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.body, kRetiredAnswer);

  const std::filesystem::path marks = catalog::retired_models_path(dir.path());
  const bool marked = wait_for_file(marks);
  auto ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  ASSERT_TRUE(marked) << ended.err;
  const std::uint64_t after = core::now_unix_ms();

  auto document = core::parse_json(qv::test::read_text(marks));
  ASSERT_TRUE(document);
  const std::string key = catalog::retired_model_key("c1", catalog::catalog_identity(base_url, kKey), "gpt-x");
  const auto expires = core::as_unsigned(core::at_path(*document, {"entries", key, "expiresAt"}));
  ASSERT_TRUE(expires) << qv::test::read_text(marks);
  EXPECT_GE(*expires, before + catalog::kRetiredMarkMs);
  EXPECT_LE(*expires, after + catalog::kRetiredMarkMs);
  EXPECT_EQ(core::at_path(*document, {"entries"})->as_object().size(), 1u);

  // The next run finds the mark left by this one; a complete answer for the model clears it.
  fake.answer("POST", "/v1/responses",
              FakeAnswer::json(200, R"({"id":"r","object":"response","status":"completed","output":[
                  {"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}]})"));
  qv::test::RunningProgram again(QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc"});
  const std::uint16_t next_port = qv::test::start_traced_gateway(again);
  ASSERT_NE(next_port, 0);
  EXPECT_EQ(send(next_port, "POST", "/v1/responses", R"({"model":"gpt-x","input":"hi"})",
                 {{"content-type", "application/json"}}).status,
            200u);
  bool cleared = false;
  for (int i = 0; i < 400 && !cleared; ++i) {
    auto now = core::parse_json(qv::test::read_text(marks));
    cleared = now && core::at_path(*now, {"entries"}) && core::at_path(*now, {"entries"})->as_object().empty();
    if (!cleared) std::this_thread::sleep_for(50ms);
  }
  auto second = again.wait();
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(cleared) << qv::test::read_text(marks);
}

}  // namespace
}  // namespace qv::gateway::test
