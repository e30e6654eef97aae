#pragma once

// One-shot modes that deal with the credential files of a data folder without
// starting the application: the credential backup export and the credential-store
// diagnostic. Both return the process exit code.

#include <functional>
#include <ostream>
#include <string_view>

#include "core/command_line.hpp"

namespace qv::core {

inline constexpr std::string_view kExportManifestName = "credential-backup-manifest.json";

// "--export-credential-backup <source> --export-destination <folder>": copies every
// credential document of the source, decrypted, into a new owner-only folder with a
// manifest. 0 with one JSON line on `out`, or 2 with one line on `err`.
int run_credential_export(const CommandLine& command_line, std::ostream& out, std::ostream& err);

// "--credential-store-diagnostic": refuses to touch any credential on this platform; always 2.
int run_credential_store_diagnostic(const CommandLine& command_line, std::ostream& err);

// Called once every exported file is written, before the sources are read again.
void set_export_written_hook_for_test(std::function<void()> hook);

}  // namespace qv::core
