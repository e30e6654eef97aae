#include "platform/allocator.hpp"

#include <malloc.h>

#include <cstddef>

// tcmalloc's controls; null when the process was not linked with tcmalloc.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
extern "C" int MallocExtension_SetNumericProperty(const char* property, std::size_t value) __attribute__((weak));

// jemalloc's control; null when the process was not linked with jemalloc.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

// jemalloc reads its settings from this variable before the first allocation (the
// MALLOC_CONF environment variable still overrides them). Unused by other allocators.
// - Freed pages go back to the system a second after they were last used, instead of
//   ten: 5 s after the load lanes the program rested at 237-238 MB with the default.
//   Pages freed in a burst are also given back when the gateway is quiet (below).
// - Four arenas for the program's thirty-odd threads instead of four per CPU: every
//   arena keeps its own free pages and partly used runs. 8 were as fast and 32
//   slower without a session key at 16 clients; neither rested lower.
// - Blocks from 4 MB on come from an arena that gives their pages back as soon as
//   they are freed, as glibc's own mappings do (below): a message of many megabytes
//   grows by doubling, and with jemalloc's 8 MB the halves under it waited for the
//   second to pass; one 16 MB answer line cost 6.5 copies of itself, 5.4-5.7 with
//   4 MB (glibc: 5.0).
// - Pages are given back by jemalloc's own background threads, not by whichever
//   thread allocates when a second has passed: that thread was often a network
//   thread serving a request. Against the same settings without them (all lanes,
//   three alternating runs each): CPU a request 3.94 -> 3.24 ms for Messages and
//   4.03 -> 3.44 ms for Responses, p99 at one client for Responses without a session
//   key 4.95 -> 3.86 ms; at rest after the load lanes 67.5-68.0 MB against 69.5-70.2.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:4,oversize_threshold:4194304,background_thread:true";
}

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
bool allocates_with_jemalloc() { return mallctl != nullptr; }

// jemalloc's name for every arena at once.
constexpr const char* kPurgeEveryArena = "arena.4096.purge";

}  // namespace

void keep_freed_memory_for_reuse(int trim_beyond) {
  if (allocates_with_jemalloc()) return;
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
  if (allocates_with_jemalloc()) {
    // The free pages of every arena; what the threads' caches hold stays theirs.
    (void)mallctl(kPurgeEveryArena, nullptr, nullptr, nullptr, 0);
    return;
  }
  if (allocates_with_tcmalloc()) {
    // Every free page of tcmalloc's page heap; the threads' caches are bounded above.
    MallocExtension_ReleaseFreeMemory();
    return;
  }
  ::malloc_trim(0);
}

void give_back_thread_cache() {
  if (allocates_with_jemalloc()) (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

}  // namespace qv::platform
