#pragma once

// Which reference price rule speaks for a model id as a client or provider spells
// it. Names are compared from exact to loose; the model's own maker (lowest
// "referencePriority") wins among equally good matches, and when equally good
// rules name different models there is no answer rather than a guess.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qv::traces {

// The comparison form of a model id that every catalog and pricing lookup uses:
// trimmed, every leading "models/" removed, then lower-cased (Unicode letters too).
std::string strip_models_prefix(std::string_view model_id);
// A record's id: its "modelId", else its first token, else empty.
std::string reference_record_id(const boost::json::object& record);
// The model a record stands for: the comparison form of its canonical id, else of its id.
std::string reference_identity(const boost::json::object& record);
// A record's "referencePriority"; missing or not an unsigned integer counts as 0.
std::uint64_t reference_priority_of(const boost::json::object& record);
// The part after the last "/" (all of it when there is none).
std::string_view last_path_segment(std::string_view model_id);
// ASCII letters and digits of the last path segment, in order.
std::string compact_model_key(std::string_view model_id);
// The stripped id without a trailing "-YYYYMMDD" / "_YYMMDD" date stamp.
std::string strip_date_suffix(std::string_view model_id);

// The rule (a pointer into `rules`) that belongs to the model, or nullptr.
const boost::json::object* match_reference_records(const boost::json::array& rules, std::string_view model_id);

}  // namespace qv::traces
