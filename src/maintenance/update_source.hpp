#pragma once

// Where updates come from and whom they are trusted from: the update service's
// address, the download host of candidate builds, the release key document and
// the process facts the address rules depend on. Fixed at start-up; every check
// and download gets a copy.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "core/command_line.hpp"

namespace qv::maintenance {

struct UpdateSource {
  // The base address as configured: in isolated runs QEL_VASK_UPDATE_SERVER_URL when
  // set, else the build's stable channel (empty when the build names none).
  std::string base_address;
  std::string download_host;
  // The JSON key document whose keys are trusted; only its "keys" array is read.
  std::string key_document;
  // "--rpc" or "--smoke" is on the command line: loopback http is accepted.
  bool loopback_http = false;
  // "--vorna-root" with the isolated-mode marker in the data folder.
  bool explicit_isolated = false;
};

// The source of this process. "--update-test-key" names a key document inside the
// isolated root that replaces the built-in one; anywhere else it is refused.
std::expected<UpdateSource, std::string> update_source_for(const core::CommandLine& command_line,
                                                           const std::filesystem::path& data_root);

// The parsed address (scheme and host in lower case) or the refusal.
std::expected<boost::urls::url, std::string> validate_update_url(std::string_view text, const UpdateSource& source);

// The manifest's address: the base with its trailing "/" removed, then "/release.json".
std::string manifest_address(std::string_view base_address);

}  // namespace qv::maintenance
