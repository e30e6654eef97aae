#pragma once

// How the C allocator treats the memory the program frees.
//
// The optimised program is linked with jemalloc (CMake option QV_ALLOCATOR, see
// allocator.cpp for its settings); glibc's malloc, set up as below, and gperftools'
// minimal tcmalloc are the other choices. A request's trees are built on a network
// thread and freed on the trace writer's threads: glibc frees such a block under
// the lock of the heap it came from, so the writer's frees and the network thread's
// next allocations queued on one lock, and the network thread spent a twentieth of
// its time waking the threads that waited on it. jemalloc hands such blocks back
// through the freeing thread's cache in batches. Measured side by side on the Release
// program against glibc (all lanes, three alternating runs each): p50 added at one
// client 0.90 -> 0.74 ms for Chat, 1.95 -> 1.16 ms for Messages, 1.83 -> 1.25 ms for
// Responses; CPU a request 2.58 -> 2.10, 4.47 -> 3.52 and 4.40 -> 3.62 ms; the peak
// under 16 clients 143-151 -> 114-123 MB. It rests 4-6 MB higher after the load
// lanes (63 -> 67-69 MB), and one 16 MB answer line costs 5.3-5.7 copies of itself
// instead of 5.0.
// tcmalloc holds more at rest than glibc and no longer saves CPU with today's
// bodies: CPU per traced request summed over the six traced lanes 40.5-44.8 ms
// against glibc's 36.3-38.1; at rest after the load lanes 79-84 MB against 65-70.
// Sanitized builds, the tests and the benchmarks always keep their allocator.

namespace qv::platform {

// Sets the allocator up once, before the program's threads start.
// jemalloc: nothing to do here; its settings are read before the first allocation.
// glibc: keeps freed blocks of up to a few megabytes (a request or answer body and
// its copies) for the next exchange instead of handing them back to the system at
// every free. By default glibc maps each block over 128 KB on its own and trims the
// top of a heap as soon as 128 KB are free there, so every exchange faulted its
// bodies' pages in afresh; on a virtual machine a page fault costs microseconds.
// Free memory at the top of a heap beyond `trim_beyond` bytes goes back at once.
// A thread's own heap gives its top back only then, when a block next to it is
// freed: malloc_trim leaves those tops alone, so a long-running program keeps up
// to this much per thread that served a burst. 8 or 16 MB rested 4-20 MB higher
// after the load lanes and saved no CPU time that showed above the machine's noise.
// 512 KB is still several bodies of a usual exchange: against 2 MB it rested
// 20-25 MB lower after 10,000 requests of one conversation and after the load
// lanes, with about two more page faults a request at 16 clients and no CPU time
// a request that showed above the noise.
// tcmalloc: bounds what all threads' caches keep together (see allocator.cpp).
inline constexpr int kTrimBeyondDefault = 512 * 1024;
void keep_freed_memory_for_reuse(int trim_beyond = kTrimBeyondDefault);

// Gives the pages of freed memory back to the system now: the trace writer calls it
// once the gateway is quiet and after a batch that held a large message.
void give_back_free_memory();

// Hands what the calling thread's allocator cache holds back to the shared heap.
// jemalloc keeps freed blocks in each thread's cache until that thread allocates
// again, and a thread that served a burst and then waits keeps them: the slabs they
// lie in stay in use, and give_back_free_memory cannot return their pages. With
// the caches off, the program rested 11-13 MB lower after the load lanes and after
// 10,000 sessions. Other allocators: nothing.
void give_back_thread_cache();

}  // namespace qv::platform
