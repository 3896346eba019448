#include "platform/process_resources.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ravo::platform {

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  }
  const int error_number = errno;
  throw std::runtime_error(std::string("Cannot raise the open-file limit: ") +
                           std::strerror(error_number));
}

void releaseFreedHeap() noexcept { ::malloc_trim(0); }

namespace {
thread_local bool large_input_noted = false;
}  // namespace

void noteLargeInput() noexcept { large_input_noted = true; }

void releaseHeapAfterLargeInput() noexcept {
  if (!large_input_noted) return;
  large_input_noted = false;
  releaseFreedHeap();
}

}  // namespace ravo::platform
