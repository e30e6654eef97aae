#pragma once

// Compaction answered by the gateway itself. A Responses client compacts a long
// conversation by posting to ".../responses/compact" or by ending its input with a
// "compaction_trigger" item, and expects one "compaction" item with opaque
// content that it sends back later in place of the history. When the chosen
// upstream cannot do that, the request becomes an ordinary summary request and
// the answer carries a local checkpoint: "qelc1:" followed by the Base64 of the
// summary, which the continuation store expands again on the way up.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/upstream_request_types.hpp"
#include "protocol/compaction_requests.hpp"

namespace qv::gateway {

inline constexpr std::string_view kSummaryInstruction =
    "\nYou are performing a CONTEXT CHECKPOINT COMPACTION. Output only a concise handoff summary including "
    "progress, decisions, user constraints, next steps and critical references.";
inline constexpr std::uint64_t kCompactionOutputTokens = 4'096;

struct CompactionDecisionInput {
  bool claude_route = false;
  bool needs_conversion = false;  // the upstream speaks another protocol than the client
  const UpstreamConnection* connection = nullptr;
  std::string_view path;
  const boost::json::value* body = nullptr;  // the working body; may be null
};

// Whether the gateway compacts this request itself.
bool is_local_compaction(const CompactionDecisionInput& input);

// The summary request: trigger items gone, summary instruction appended, no tools,
// no streaming, output tokens capped.
boost::json::value rewrite_compaction_request(boost::json::value body);

// The local checkpoint item of a summary text.
boost::json::object local_checkpoint_item(std::string_view summary, std::uint64_t now_ms);

// The "response.compaction" answer of the upstream's final answer in Responses
// form, or the refusal when the answer holds no summary text.
std::expected<boost::json::value, std::string> build_compaction_answer(const boost::json::value& answer);

struct LocalCompactionAnswer {
  boost::json::value answer;                 // sent with 200 "application/json", also to streaming clients
  std::optional<std::string> cache_warning;  // the trace record's contextChanges.cacheWarning
};

// build_compaction_answer, then the answer published to the continuation store
// with the request body as the client sent it (before the summary rewrite).
std::expected<LocalCompactionAnswer, std::string> answer_local_compaction(const boost::json::value& upstream_answer,
                                                                          const std::filesystem::path& data_folder,
                                                                          const UpstreamConnection& connection,
                                                                          std::string_view scope,
                                                                          const boost::json::value& client_body,
                                                                          std::string_view client_model,
                                                                          const std::vector<std::string>& known_credentials = {});

// How trace records mark compaction requests lives with the request readers.
using protocol::detect_compaction;
using protocol::mark_compaction;

}  // namespace qv::gateway
