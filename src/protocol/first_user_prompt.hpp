#pragma once

// The first real user prompt of a request body in any client protocol: the
// Responses input (skipping the blocks a client injects before the user speaks),
// Chat or Messages messages, or Gemini contents. The trace titles and summaries
// are built from it.

#include <string>

#include <boost/json/value.hpp>

namespace qv::protocol {

std::string first_user_prompt(const boost::json::value& body);

}  // namespace qv::protocol
