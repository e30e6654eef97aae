#include "platform/allocator.hpp"

#include <malloc.h>

#include <cstddef>

// tcmalloc's controls; null when the process was not linked with tcmalloc.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
extern "C" int MallocExtension_SetNumericProperty(const char* property, std::size_t value) __attribute__((weak));

namespace qv::platform {

namespace {

// glibc: blocks from this size on are still mapped on their own: a message of many
// megabytes gives its memory back as soon as it is freed.
constexpr int kOwnMappingFrom = 4 * 1024 * 1024;

// tcmalloc: what the threads' caches keep together. The program has some thirty
// threads, and a cache gives back to the shared lists only when it next allocates
// or frees, so whatever they hold after a burst stays while the gateway is quiet:
// with tcmalloc's default (32 MB) the program rested about 25 MB above glibc after
// the load lanes; 16 MB rests about 10 MB above it, and 8 MB seemed to give back
// part of the CPU time tcmalloc saves.
constexpr std::size_t kThreadCachesHold = 16 * 1024 * 1024;

// tcmalloc: whether a span freed to the page heap goes back to the system at once.
// Off: with it on, every such free is an madvise, and on this virtual machine the
// CPU time per traced request tripled (16-38 ms instead of 5-7 at 16 clients),
// while the memory at rest after the load lanes fell only from 84 to 77 MB.
constexpr std::size_t kDecommitAtOnce = 0;

// The page heap's release rate stays tcmalloc's default (it has no C control): ten
// times that rested no lower after the load lanes (84 MB either way) or after
// 10,000 requests of one conversation (95 MB against 89).

bool allocates_with_tcmalloc() { return MallocExtension_ReleaseFreeMemory != nullptr; }

}  // namespace

void keep_freed_memory_for_reuse(int trim_beyond) {
  if (allocates_with_tcmalloc()) {
    // Set here rather than through tcmalloc's environment variables, so that the
    // program behaves the same however it was started.
    (void)MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", kThreadCachesHold);
    (void)MallocExtension_SetNumericProperty("tcmalloc.aggressive_memory_decommit", kDecommitAtOnce);
    return;
  }
  // Setting either also stops the allocator from moving the thresholds by itself.
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  ::mallopt(M_TRIM_THRESHOLD, trim_beyond);
}

void give_back_free_memory() {
  if (allocates_with_tcmalloc()) {
    // Every free page of tcmalloc's page heap; the threads' caches are bounded above.
    MallocExtension_ReleaseFreeMemory();
    return;
  }
  ::malloc_trim(0);
}

}  // namespace qv::platform
