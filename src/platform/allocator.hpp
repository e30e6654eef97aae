#pragma once

// How the C allocator treats the memory the program frees.
//
// The program can be linked with tcmalloc (gperftools' minimal build, CMake option
// QV_TCMALLOC): at 16 clients glibc's malloc was about a quarter of the program's
// CPU time (its arenas' locks, consolidation, and the frees of a batch's records on
// another thread than the one that made them); tcmalloc's per-thread caches hold
// blocks of up to 256 KB, which covers a request or answer body of a coding
// session. But it held more memory: after 10,000 requests of one conversation it
// peaked at 218 MB and rested at 91 MB where glibc peaked at 135 MB and rested at
// 64 MB, hence off by default. Sanitized builds, the tests and the benchmarks
// always keep their allocator.

namespace qv::platform {

// Sets the allocator up once, before the program's threads start.
// glibc: keeps freed blocks of up to a few megabytes (a request or answer body and
// its copies) for the next exchange instead of handing them back to the system at
// every free. By default glibc maps each block over 128 KB on its own and trims the
// top of a heap as soon as 128 KB are free there, so every exchange faulted its
// bodies' pages in afresh; on a virtual machine a page fault costs microseconds.
// Free memory at the top of a heap beyond `trim_beyond` bytes goes back at once.
// A thread's own heap gives its top back only then, when a block next to it is
// freed: malloc_trim leaves those tops alone, so a long-running program keeps up
// to this much per thread that served a burst.
// tcmalloc: bounds what all threads' caches keep together (see allocator.cpp).
inline constexpr int kTrimBeyondDefault = 2 * 1024 * 1024;
void keep_freed_memory_for_reuse(int trim_beyond = kTrimBeyondDefault);

// Gives the pages of freed memory back to the system now: the trace writer calls it
// once the gateway is quiet and after a batch that held a large message.
void give_back_free_memory();

}  // namespace qv::platform
