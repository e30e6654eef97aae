#pragma once

// The first real user prompt of a request body in any client protocol: the
// Responses input (skipping the blocks a client injects before the user speaks),
// Chat or Messages messages, or Gemini contents. The trace titles and summaries
// are built from it.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace qv::protocol {

std::string first_user_prompt(const boost::json::value& body);
// The same, read where it lies when it is one text of the body; parts are joined
// into `joined`, which the view then points into.
std::string_view first_user_prompt_view(const boost::json::value& body, std::string& joined);

}  // namespace qv::protocol
