#pragma once

// What storing and finishing a trace record needs from the gateway and the
// catalog, set once at start-up, before the first request; an empty hook is
// skipped and the record keeps what it has.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "traces/classification.hpp"
#include "traces/trace_record.hpp"

namespace qv::traces {

struct TraceGatewayHooks {
  // The first real user prompt of a request body.
  FirstUserPrompt first_user_prompt;
  // Marks a compaction request ("compact", "contextChanges"."compactionMode").
  std::function<void(boost::json::object& record)> detect_compaction;
  // A Responses answer in a Chat Completions or Gemini client's form.
  std::function<boost::json::value(const boost::json::value& answer, std::string_view client_protocol)>
      convert_responses_result;
  // Tells the catalog how a model answered: (data root, provider id, catalog identity,
  // model, status, answer or null, completed) -> an error text, empty when none.
  std::function<std::string(const std::filesystem::path&, std::string_view, std::string_view, std::string_view,
                            unsigned, const boost::json::value&, bool)>
      record_retired_model;
};

void set_trace_gateway_hooks(TraceGatewayHooks hooks);
const TraceGatewayHooks& trace_gateway_hooks();

// Record hooks with the usage readers of the converters and the registered compaction test.
TraceRecordHooks trace_record_hooks();

}  // namespace qv::traces
