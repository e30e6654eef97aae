#include <gtest/gtest.h>

#include <memory>

#include <zstd.h>

#include "gateway/body_decoding.hpp"
#include "gateway/messages.hpp"
#include "gateway_harness.hpp"
#include "platform/text.hpp"

namespace qv::gateway::test {
namespace {

// A frame of unknown content size that declares a window of 2^window_log bytes.
std::string zstd_with_window(std::string_view plain, int window_log) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(plain.size()) + 64, '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{plain.data(), plain.size(), 0};
  // Fed in two calls, so that the size stays unknown and the window as asked.
  ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  ZSTD_compressStream2(context.get(), &output, &none, ZSTD_e_end);
  out.resize(output.pos);
  return out;
}

using Decoded = std::expected<GatewayRequest, BodyRefusal>;

Decoded decode(std::string encoding, std::string body) {
  GatewayRequest request;
  request.method = "POST";
  request.target = "/v1/responses";
  if (!encoding.empty()) request.headers.set("Content-Encoding", encoding);
  request.headers.set("Content-Length", std::to_string(body.size()));
  request.body = std::make_shared<BufferedRequestBody>(std::move(body));
  return run_await<Decoded>([request = std::move(request)]() mutable { return decode_request_body(std::move(request)); });
}

std::string body_of(GatewayRequest& request) {
  auto bytes = run_await<BodyRead>([&request]() { return request.body->read_all(64 * 1024 * 1024); });
  return *bytes;
}

TEST(DecodeRequestBody, EncodingsAndLimits) {
  const std::string exact(kDecodedBodyCap, 'a');
  const std::string compressed_text = zstd(R"({"input":"hi"})");
  std::string truncated = compressed_text.substr(0, compressed_text.size() - 3);
  struct Case {
    std::string name;
    std::string encoding;
    std::string body;
    unsigned status;  // 0: accepted
    const char* message;
  };
  const Case cases[] = {
      {"no header", "", "plain", 0, nullptr},
      {"identity", " Identity ", "plain", 0, nullptr},
      {"upper case zstd with a trailing space", "ZSTD ", compressed_text, 0, nullptr},
      {"gzip", "gzip", "x", 415, msg::kUnsupportedEncoding},
      {"not visible ASCII", "zst\x01", "x", 415, msg::kUnsupportedEncoding},
      {"garbage", "zstd", "not zstd at all", 400, msg::kInvalidZstdBody},
      {"truncated frame", "zstd", truncated, 400, msg::kInvalidZstdBody},
      {"empty", "zstd", "", 400, msg::kInvalidZstdBody},
      {"exactly 16 MiB decoded", "zstd", zstd(exact), 0, nullptr},
      {"one byte more", "zstd", zstd(exact + "a"), 400, msg::kDecodedTooLarge},
      {"compressed body over 16 MiB", "zstd", std::string(kRequestBodyCap + 1, 'x'), 413, msg::kRequestTooLarge},
      {"frame asking for a 32 MiB window", "zstd", zstd_with_window(R"({"input":"hi"})", 25), 400,
       msg::kDecodedTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded decoded = decode(c.encoding, c.body);
    if (c.status == 0) {
      ASSERT_TRUE(decoded) << decoded.error().message;
      if (platform::lower_ascii(c.encoding).find("zstd") != std::string::npos) {
        EXPECT_FALSE(decoded->headers.contains("content-encoding"));
        EXPECT_FALSE(decoded->headers.contains("content-length"));
        EXPECT_EQ(body_of(*decoded).size(), c.name.starts_with("exactly") ? kDecodedBodyCap : 14u);
      } else {
        EXPECT_TRUE(decoded->headers.contains("content-length"));
        EXPECT_EQ(body_of(*decoded), "plain");
      }
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().status, c.status);
      EXPECT_EQ(decoded.error().message, c.message);
    }
  }
}

// Two encodings leave it open which one the body is in.
TEST(DecodeRequestBody, TwoEncodingHeadersAreRefused) {
  GatewayRequest request;
  request.method = "POST";
  request.target = "/v1/responses";
  request.headers.add("Content-Encoding", "zstd");
  request.headers.add("content-encoding", "identity");
  request.body = std::make_shared<BufferedRequestBody>(zstd(R"({"input":"hi"})"));
  Decoded decoded =
      run_await<Decoded>([request = std::move(request)]() mutable { return decode_request_body(std::move(request)); });
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().status, 415u);
  EXPECT_EQ(decoded.error().message, msg::kUnsupportedEncoding);
}

TEST(DecodeRequestBody, ConcatenatedFramesDecodeAsOneBody) {
  Decoded decoded = decode("zstd", zstd("ab") + zstd("cd"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(body_of(*decoded), "abcd");
}

TEST(IsCompactionPrompt, RecognisesTheInstructionOnlyAtTheStart) {
  EXPECT_TRUE(is_compaction_prompt("  YOU ARE PERFORMING A CONTEXT CHECKPOINT COMPACTION. Now"));
  EXPECT_TRUE(is_compaction_prompt("\nYour task is to create a detailed summary of the conversation so far, ..."));
  EXPECT_FALSE(is_compaction_prompt("Please: you are performing a context checkpoint compaction."));
  EXPECT_FALSE(is_compaction_prompt(""));
}

// Over the wire: refusals come back in the protocol of the client that sent the body.
TEST(GatewayBodyLimits, RefusalsOverTheWireUseTheClientsProtocol) {
  GatewayHarness gateway;
  ASSERT_TRUE(gateway.start());
  const std::string bomb = zstd(std::string(kDecodedBodyCap + 1, '\0'));
  ASSERT_LT(bomb.size(), 4096u);
  const std::string oversize(kRequestBodyCap + 1, 'x');
  struct Case {
    const char* target;
    const std::string* body;
    const char* encoding;
    unsigned status;
    const char* protocol;
    const char* message;
  };
  const std::string bad = "garbage";
  const Case cases[] = {
      {"/v1/responses", &bomb, "zstd", 400, "responses", msg::kDecodedTooLarge},
      {"/v1/messages", &bomb, "zstd", 400, "anthropic-messages", msg::kDecodedTooLarge},
      {"/v1/messages", &bad, "zstd", 400, "anthropic-messages", msg::kInvalidZstdBody},
      {"/claude-desktop/v1/messages", &bad, "br", 415, "anthropic-messages", msg::kUnsupportedEncoding},
      {"/v1/responses", &oversize, "zstd", 413, "responses", msg::kRequestTooLarge},
      {"/v1/messages", &oversize, "zstd", 413, "anthropic-messages", msg::kRequestTooLarge},
      {"/clients/opencode/v1/responses", &oversize, "", 413, "responses", msg::kRequestTooLarge},
      // A body without an encoding passes on to the road, which has no Claude Code connection here.
      {"/v1/messages", &bad, "", 404, "anthropic-messages", nullptr},
  };
  GatewayConnection connection;
  gateway.runtime()->context->update([&](GatewayContext& live) { live.client_routes["opencode"] = connection; });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.encoding);
    std::vector<std::pair<std::string, std::string>> headers;
    if (*c.encoding) headers.emplace_back("Content-Encoding", c.encoding);
    Reply reply;
    try {
      reply = send(gateway.port(), "POST", c.target, *c.body, headers);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
      continue;
    }
    EXPECT_EQ(reply.status, c.status);
    if (c.message != nullptr) {
      EXPECT_EQ(reply.body, error_body(c.protocol, c.message));
    }
  }
  EXPECT_EQ(active_request_count(*gateway.runtime()->activity), 0u);
}

}  // namespace
}  // namespace qv::gateway::test
