#pragma once

// Whether a gateway record's request was sent upstream as the client sent it.
// Telling that walks both bodies, each as large as the request: the gateway leaves
// "contextChanges"."transformed" unsettled in the record it builds on a network
// thread, and the trace store settles it while it stages the record.

#include <boost/json/object.hpp>

namespace qv::traces {

// The unsettled value of "contextChanges"."transformed".
inline constexpr const char* kUnsettledTransformed = "_compareRequestBodies";

// Replaces an unsettled "contextChanges"."transformed" in place with whether the
// record's "upstream"."requestBody" differs from its "request"."body"; leaves any
// other value as it is.
void settle_transformed(boost::json::object& record);

}  // namespace qv::traces
