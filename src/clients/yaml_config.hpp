#pragma once

// YAML files of clients (DeepSeek Harness) are edited as text, line by line, so
// that comments and layout survive; the reader only checks what a file holds
// before and after an edit.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <yaml-cpp/node/node.h>

namespace qv::clients {

// Exactly one document: unreadable text, no document (empty, comments only) and
// several documents are all refused with one message.
std::expected<YAML::Node, std::string> parse_yaml_config(std::string_view text);

// Strings are marked as quoted scalars, so that the JSON string "1" stays a string
// and never equals the number 1 read from a file.
YAML::Node json_to_yaml(const boost::json::value& value);

// Block-style YAML text of a node in which every quoted scalar is written in double
// quotes, so that a string such as "1" or "true" reads back as a string.
std::string write_yaml(const YAML::Node& node);

// Equality of the values the nodes stand for: a plain scalar is resolved as YAML's
// core schema reads it (null, boolean, integer, float, else text) and a quoted one
// is text, so plain 1 and "1" differ while 1 and 0x1 agree. Mappings compare
// without regard to key order.
bool yaml_values_equal(const YAML::Node& a, const YAML::Node& b);

// False only for "[]" with nothing but whitespace around it.
bool differs_from_empty_list(std::string_view text);
std::string with_line_end(std::string_view text);

}  // namespace qv::clients
