/*
 * Answers a client's compaction request with a summary written by the upstream model, for routes
 * where the request is not simply passed on. is_local_compaction picks such requests,
 * rewrite_compaction_request turns the body into a plain request for a summary without tools, and
 * answer_local_compaction packs the returned text into a compaction item and records the
 * continuation. The rewrite and the packing depend on each other: the answer must be one whole,
 * unstreamed body whose output carries text.
 */
#include "gateway/local_compaction.hpp"

#include <boost/json/array.hpp>

#include "core/clock.hpp"
#include "core/json_access.hpp"
#include "gateway/body_decoding.hpp"
#include "gateway/continuation_messages.hpp"
#include "gateway/continuation_store.hpp"
#include "protocol/input_items.hpp"
#include "protocol/local_checkpoint.hpp"

namespace qv::gateway {

namespace json = boost::json;

namespace {

// Values above the signed range become INT64_MAX instead of turning negative. Doubles give
// nothing, so 4096.0 does not count as an integer.
std::optional<std::int64_t> json_integer(const json::value& value) {
  if (value.is_int64()) return value.as_int64();
  if (value.is_uint64()) {
    if (value.as_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(value.as_uint64());
  }
  return std::nullopt;
}

}  // namespace

// Both halves must hold: the route cannot leave compaction to the upstream (it needs conversion,
// or is a subscription without OAuth), and the client asks for it by path or by a trigger at the
// end of the input. A null connection counts as no subscription.
bool is_local_compaction(const CompactionDecisionInput& input) {
  if (input.claude_route) return false;
  bool subscription_without_oauth = input.connection && input.connection->is_subscription() && !input.connection->oauth;
  if (!input.needs_conversion && !subscription_without_oauth) return false;
  return input.path.ends_with("/compact") || protocol::ends_with_compaction_trigger(input.body);
}

json::value rewrite_compaction_request(json::value body) {
  if (!body.is_object()) return body;
  json::object& object = body.as_object();
  // Input that is not an array, such as plain text, stays as it is.
  if (json::value* input = object.if_contains("input"); input && input->is_array()) {
    json::array kept;
    for (auto& item : input->as_array()) {
      std::string type = core::json_str(item, "type");
      if (type == "compaction_trigger" || type == "additional_tools") continue;
      kept.push_back(std::move(item));
    }
    *input = std::move(kept);
  }
  object["instructions"] = core::json_str(object, "instructions") + std::string(kSummaryInstruction);
  // Tools are cleared here and their "additional_tools" items above, as only text can become the
  // summary; tool_choice would then have nothing to choose from.
  object["tools"] = json::array();
  object["stream"] = false;
  std::uint64_t limit = kCompactionOutputTokens;
  if (const json::value* requested = object.if_contains("max_output_tokens")) {
    // The client can lower the limit but not raise it: 0 becomes 1, a smaller number is kept, and
    // a larger, negative or non-integer one gives kCompactionOutputTokens.
    if (auto value = json_integer(*requested); value && *value >= 0) {
      if (*value == 0)
        limit = 1;
      else if (static_cast<std::uint64_t>(*value) < kCompactionOutputTokens)
        limit = static_cast<std::uint64_t>(*value);
    }
  }
  object["max_output_tokens"] = limit;
  object.erase("tool_choice");
  object.erase("parallel_tool_calls");
  object.erase("context_management");
  return body;
}

json::object local_checkpoint_item(std::string_view summary, std::uint64_t now_ms) {
  return json::object{{"id", "ci_" + std::to_string(now_ms)},
                      {"type", "compaction"},
                      {"encrypted_content", protocol::local_checkpoint_content(summary)}};
}

std::expected<json::value, std::string> build_compaction_answer(const json::value& answer) {
  std::string summary;
  bool first = true;
  for (const auto* item : protocol::list_elements(core::member_or_null(answer, "output"))) {
    const json::value* content = core::member(*item, "content");
    if (!content || !content->is_array()) continue;
    for (const auto& element : content->as_array()) {
      const json::value* text = core::member(element, "text");
      if (!text || !text->is_string()) continue;
      // A flag rather than a test for an empty summary, so texts "" and "B" give "\nB".
      if (!first) summary += "\n";
      summary += text->as_string();
      first = false;
    }
  }
  // Trimming only decides whether there is a summary; the stored text keeps its blanks.
  if (protocol::trim_unicode_space(summary).empty()) return std::unexpected(std::string(msg::kNoCompactionSummary));
  json::object result;
  result["id"] = "cmp_" + std::to_string(core::now_unix_ms());
  result["object"] = "response.compaction";
  // Seconds here, while the ids use milliseconds.
  result["created_at"] = core::now_unix_ms() / 1000;
  result["output"] = json::array{local_checkpoint_item(summary, core::now_unix_ms())};
  result["usage"] = core::member_or_null(answer, "usage");
  return json::value(std::move(result));
}

std::expected<LocalCompactionAnswer, std::string> answer_local_compaction(
    const json::value& upstream_answer, const std::filesystem::path& data_folder, const UpstreamConnection& connection,
    std::string_view scope, const json::value& client_body, std::string_view client_model,
    const std::vector<std::string>& known_credentials) {
  auto built = build_compaction_answer(upstream_answer);
  if (!built) return std::unexpected(built.error());
  LocalCompactionAnswer out;
  out.answer = std::move(*built);
  // Recorded from the built answer, not the upstream one. A failure becomes a warning, because the
  // client's summary is already complete.
  if (auto published =
          record_response_continuation(data_folder, connection, scope, client_body, out.answer, client_model,
                                       known_credentials);
      !published)
    out.cache_warning = published.error();
  return out;
}

}  // namespace qv::gateway
