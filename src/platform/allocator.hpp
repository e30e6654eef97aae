#pragma once

// How the C allocator treats the memory the program frees.

namespace qv::platform {

// Keeps freed blocks of up to a few megabytes (a request or answer body and its
// copies) for the next exchange instead of handing them back to the system at every
// free. By default the allocator maps each block over 128 KB on its own and trims the
// top of a heap as soon as 128 KB are free there, so every exchange faulted its
// bodies' pages in afresh; on a virtual machine a page fault costs microseconds. The
// trace writer still gives free pages back once the gateway is quiet (malloc_trim).
// Free memory at the top of a heap beyond `trim_beyond` bytes goes back at once.
// A thread's own heap gives its top back only then, when a block next to it is
// freed: malloc_trim leaves those tops alone, so a long-running program keeps up
// to this much per thread that served a burst.
inline constexpr int kTrimBeyondDefault = 2 * 1024 * 1024;
void keep_freed_memory_for_reuse(int trim_beyond = kTrimBeyondDefault);

}  // namespace qv::platform
