/*
 * Wraps the descriptor limit, glibc heap trimming and huge-page advice. Only the two limit
 * functions report failure, throwing std::runtime_error with the system text; trimming and advice
 * ignore their results. A thread-local flag links noteLargeInput to releaseHeapAfterLargeInput.
 */
#include "platform/process_resources.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace ravo::platform {
namespace {

[[noreturn]] void throwLimitFailure(const char* what) {
  // Saved first, because building the message may allocate and change errno.
  const int error_number = errno;
  throw std::runtime_error(std::string(what) + std::strerror(error_number));
}

}  // namespace

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  }
  throwLimitFailure("Cannot raise the open-file limit: ");
}

std::uint64_t openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    throwLimitFailure("Cannot read the open-file limit: ");
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

void releaseFreedHeap() noexcept { ::malloc_trim(0); }

void adviseHugePages(void* block, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  // The start is rounded up and the end rounded down to 2 MiB. For example, a block at 0x201000 of
  // 0x600000 bytes gives first 0x400000 and end 0x800000, so 4 MiB is advised.
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  // When no whole huge page fits, end is not above first and nothing is advised.
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

namespace {
thread_local bool large_input_noted = false;
}  // namespace

void noteLargeInput() noexcept { large_input_noted = true; }

void releaseHeapAfterLargeInput() noexcept {
  if (!large_input_noted) return;
  // Cleared before trimming, so the next loop pass trims only after a new note.
  large_input_noted = false;
  releaseFreedHeap();
}

}  // namespace ravo::platform
