#include "host/memory.h"

#include <malloc.h>

namespace host {

void use_picture_allocator(int keep_free) {
    // Setting both also keeps the allocator from moving the thresholds on its own.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, keep_free);
}

}  // namespace host
