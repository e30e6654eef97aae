#include "platform/allocator.hpp"

#include <malloc.h>

namespace qv::platform {

namespace {

// Blocks from this size on are still mapped on their own: a message of many
// megabytes gives its memory back as soon as it is freed.
constexpr int kOwnMappingFrom = 4 * 1024 * 1024;

}  // namespace

void keep_freed_memory_for_reuse(int trim_beyond) {
  // Setting either also stops the allocator from moving the thresholds by itself.
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  ::mallopt(M_TRIM_THRESHOLD, trim_beyond);
}

}  // namespace qv::platform
