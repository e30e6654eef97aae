#pragma once

// Writes that no request waits for (a store's synced copy of what it already
// holds in memory) run one after another on a thread of their own. On the shared
// pool a queue of them, each waiting on the disk, would hold up the short reads
// that requests do wait for. finish_blocking_work() waits for these too.

#include <functional>

namespace qv::net {

// Queues `task` behind the earlier write-behind tasks.
void run_write_behind(std::function<void()> task);

}  // namespace qv::net
