#pragma once

// The built-in catalogue of coding clients that the model page lists, in the
// order it shows them. Each row is {id, label, downloadLabel (optional), icon,
// url, modelManagement}. Catalogue ids are looked up exactly as given; the rest of
// the program knows "codex-cli", "claude-code" and "cursor-cli" by their
// normalised ids.
//
// The program carries the catalogue twice, compressed and as plain text; the
// compressed copy is the one read, the plain one lets a build prove both agree.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qv::clients {

// The decoded text of the compressed copy, or the message it failed with.
std::expected<std::string, std::string> client_catalog_text();
// The plain copy, exactly as the source file holds it.
std::string_view client_catalog_plain_text();

// The catalogue rows: the compressed copy decoded and parsed; a catalogue that is
// not a JSON array fails.
std::expected<boost::json::array, std::string> client_catalog();

// The row whose id equals `id` exactly, or null.
const boost::json::object* find_catalog_row(const boost::json::array& catalogue, std::string_view id);

}  // namespace qv::clients
