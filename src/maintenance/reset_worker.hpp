#pragma once

// Both ends of the reset hand-over. The running application marks the reset as
// pending, starts a copy of the program as the worker and waits for its ready
// line; the worker waits for the application to end, archives every planned
// entry into the backup with a check before and after each move, removes the
// requested client files, writes the result into the emptied data folder and
// starts the application again. A failure while archiving puts every moved
// entry back; an entry that changed on either side is left on both, and the
// reset then stays pending until the user has compared them.

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/vorna.hpp"
#include "maintenance/reset_job.hpp"
#include "net/awaitable.hpp"

namespace qv::maintenance {

// Writes the pending mark and starts the worker; on its ready line sets the core
// state's resetting flag and answers {backupPath, restarting: true}. The caller
// marks the operation gate's reset as committed. Called with the core lock held.
net::Awaitable<std::expected<boost::json::object, std::string>> start_reset_worker(core::Vorna& core, Job job);

// The same work without the core state, for a caller off the network threads:
// `arguments` are the starting process's own (the program name first).
std::expected<boost::json::object, std::string> start_reset_worker_process(Job job,
                                                                           const std::vector<std::string>& arguments);

// The worker's whole run; the ready line goes to `ready`.
std::expected<void, std::string> run_reset_worker(const fs::path& job_path, std::ostream& ready);

// Start-up's pending-reset step: nothing when no reset is pending; otherwise the
// pending job is handed to a new worker and the start ends. Gives the process's
// exit code when the start must end, after writing what to say to `err`.
std::optional<int> resume_pending_reset(const fs::path& data_root, std::ostream& err);

// The compact result file text of a failed reset.
std::string failed_reset_result(const fs::path& backup, const std::string& reason);

}  // namespace qv::maintenance
