#pragma once

// The settings check of the steps that rewrite settings.json from a document
// they read first (a configuration import, the sign-out of an imported
// account): the file must still say what the core holds in memory. Unlike the
// byte-for-byte freshness check, a file that another program rewrote with the
// same settings passes, and so does a file still in the previous edition's
// layout whose connection block holds what memory holds.

#include <expected>
#include <string>

namespace qv::core {

struct Vorna;

// The current settings.json content (empty when the file is absent), or the
// settings-load error the core holds, or the "changed outside" refusal when the
// document on disk, read as settings, differs from the settings in memory.
// Writes nothing. Blocking file work: run it off the network threads.
std::expected<std::string, std::string> verify_settings_document(Vorna& core);

}  // namespace qv::core
