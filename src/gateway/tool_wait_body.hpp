#pragma once

// The answer body the client receives, watched for the tool calls it ends in.

#include <memory>
#include <string_view>

#include "gateway/http_message.hpp"
#include "gateway/tool_waits.hpp"

namespace qv::gateway {

// Passes `inner` through unchanged while feeding it to the tracker: event by
// event for an event stream, else as one body once it may be complete.
std::unique_ptr<AnswerBody> watch_tool_waits(std::unique_ptr<AnswerBody> inner,
                                             std::shared_ptr<ToolWaitTracker> tracker, bool event_stream);

}  // namespace qv::gateway
