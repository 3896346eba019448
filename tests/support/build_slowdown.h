#pragma once
// Wall-clock bounds for the build a test runs in.
//
// The instrumented build (ASan and UBSan) runs several times slower than
// Release and scans for leaks at every program's exit. A bound that only
// tells an end from a hang goes through hangBound, which keeps it as written
// in Release and makes it kBuildSlowdown times longer in the instrumented
// build; the build sets the same factor on every ctest time-out.
//
// A bound that must stay below a product's own time to tell a fault from the
// right answer (a receive time-out, a request deadline, a limit a child runs
// under) is not scaled: it holds as written in every build, so the step it
// bounds must be short enough in the slowest one. Lower bounds and waits for
// something that must not happen are not scaled either. Free of GoogleTest.

#include <chrono>

namespace ravo::test_support {

inline constexpr int kBuildSlowdown = RAVO_TEST_SLOWDOWN;

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> hangBound(std::chrono::duration<Rep, Period> bound) {
  return bound * kBuildSlowdown;
}

}  // namespace ravo::test_support
