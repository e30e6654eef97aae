#pragma once

// How the C allocator treats the memory the program frees.

namespace qv::platform {

// Keeps freed blocks of up to a few megabytes (a request or answer body and its
// copies) for the next exchange instead of handing them back to the system at every
// free. By default the allocator maps each block over 128 KB on its own and trims the
// top of a heap as soon as 128 KB are free there, so every exchange faulted its
// bodies' pages in afresh; on a virtual machine a page fault costs microseconds. The
// trace writer still gives free pages back once the gateway is quiet (malloc_trim).
void keep_freed_memory_for_reuse();

}  // namespace qv::platform
