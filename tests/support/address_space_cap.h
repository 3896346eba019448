#pragma once
// A cap on the address space of the test's own process, for tests that show
// a reader's memory follows the bytes that arrive rather than a length the
// input declares: under the cap, an attempt to hold gigabytes fails at once
// with bad_alloc instead of paging the machine. Failures are reported
// through GoogleTest's non-fatal assertions.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace ravo::test_support {

// While alive, the process may map at most `extra` bytes beyond what it has
// mapped now. Under AddressSanitizer, whose shadow memory needs room of its
// own, no cap is set.
class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(std::size_t extra) {
#ifndef __SANITIZE_ADDRESS__
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    EXPECT_GT(pages, 0u);
    EXPECT_EQ(::getrlimit(RLIMIT_AS, &previous_), 0);
    rlimit capped = previous_;
    capped.rlim_cur = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + extra;
    active_ = pages > 0 && ::setrlimit(RLIMIT_AS, &capped) == 0;
    EXPECT_TRUE(active_);
#else
    (void)extra;
#endif
  }
  ~AddressSpaceCap() {
    if (active_) ::setrlimit(RLIMIT_AS, &previous_);
  }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

 private:
  rlimit previous_{};
  bool active_ = false;
};

}  // namespace ravo::test_support
