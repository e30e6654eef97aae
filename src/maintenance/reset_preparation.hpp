#pragma once

// What the running application does before it hands a reset to the worker: it
// refuses while anything is unfinished (a sign-in, an update, a pending reset),
// stops the gateway and undoes the clients' direct edits, checks that no folder
// it would archive covers the clients' folders or the user's home, plans every
// move, creates the backup folder and writes the job. Nothing is moved here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/subsystems.hpp"
#include "core/vorna.hpp"
#include "maintenance/reset_job.hpp"
#include "net/awaitable.hpp"

namespace qv::maintenance {

// The process facts a job records, taken from the running process.
struct ResetProcess {
  fs::path home;
  fs::path executable;
  std::vector<std::string> arguments;  // the program name first
  std::uint32_t pid = 0;
  static std::expected<ResetProcess, std::string> current();
};

// Where the facts come from: the running program reads its own, and a test names
// a stand-in program to hand the reset to. Called off the network threads.
using ResetProcessSource = std::function<std::expected<ResetProcess, std::string>()>;

// The file work of the preparation (client folders on): folder checks, the backup
// folder, the client files and the planned moves, ending with job.json written.
// Runs off the network threads; the caller holds the core lock.
std::expected<Job, std::string> plan_application_reset(const core::Vorna& core, bool reset_client_configs,
                                                       const ResetProcess& process);

// The whole preparation, called with the core lock held and the reset ticket of
// the operation gate taken.
net::Awaitable<std::expected<Job, std::string>> prepare_application_reset(core::Vorna& core,
                                                                         core::Subsystems& above,
                                                                         bool reset_client_configs,
                                                                         ResetProcessSource process);

}  // namespace qv::maintenance
