#include "platform/process_resources.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace ravo::platform {
namespace {

rlimit currentLimits() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  return limit;
}

TEST(ProcessResources, TheSoftOpenFileLimitIsRaisedToTheHardLimit) {
  const rlimit original = currentLimits();
  ASSERT_GT(original.rlim_max, 64u);
  rlimit lowered = original;
  lowered.rlim_cur = original.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(openFileLimit(), lowered.rlim_cur);

  raiseOpenFileLimit();
  EXPECT_EQ(openFileLimit(), original.rlim_max);
  EXPECT_EQ(currentLimits().rlim_cur, original.rlim_max);
  EXPECT_EQ(currentLimits().rlim_max, original.rlim_max);
  // Already at the hard limit: nothing to do, nothing thrown.
  raiseOpenFileLimit();
  EXPECT_EQ(currentLimits().rlim_cur, original.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
}  // namespace ravo::platform
