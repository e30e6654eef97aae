#pragma once

// The update operations: reading the update state, the manual and automatic
// checks, declining, starting a download, installing it and the new program's
// start-up confirmation. The check and the download run on
// the update handle alone; the interface's paths copy the handle under the core
// lock and let the lock go before the network exchange starts.

#include "core/command_line.hpp"
#include "maintenance/update_source.hpp"
#include "operations/registry.hpp"

namespace qv::operations {

// `command_line` is this process's: the updater it starts keeps its data folder.
void add_update_arms(Registries& registries, maintenance::UpdateSource source, core::CommandLine command_line);

// The install preparation of restartAndInstall: the download must be "ready"; the
// manifest is fetched again without the core lock and must still name the kept
// release (otherwise a new check runs and the install is refused); then, under the
// core lock, the file must still be the verified download and the gateway is
// stopped without force. The update state with "path" added, or one message.
// `automatic`: the night's install, which also needs, under that lock, no running
// gateway and automatic updates allowed for the offered version.
net::Awaitable<OperationResult> prepare_update_install(const core::CoreHandle& core, core::Subsystems& above,
                                                       const maintenance::UpdateSource& source,
                                                       bool automatic = false);

}  // namespace qv::operations
