#pragma once

#include <string_view>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "traces/json_access.hpp"

namespace qv::traces::test {

// Test inputs are written as JSON text; a typo fails the test loudly.
inline boost::json::value js(std::string_view text) {
  auto parsed = core::parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : boost::json::value();
}

}  // namespace qv::traces::test
