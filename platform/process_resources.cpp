#include "platform/process_resources.h"

#include <malloc.h>

namespace ravo::platform {

void releaseFreedHeap() noexcept { ::malloc_trim(0); }

}  // namespace ravo::platform
