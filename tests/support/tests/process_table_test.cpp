#include "tests/fixtures/process_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace ravo::test_support {
namespace {

// Tests run beside others whose processes end at any time, also between the
// open of a /proc file and its read. A child reaped in that gap makes the
// read fail with ESRCH; the table must take it as ended, not throw out of
// the test that looked.
TEST(ProcessTable, AProcessReapedBetweenOpenAndReadHasEnded) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) ::pause();
  }
  const ProcFile before(child, "stat");
  const ProcFile after(child, "stat");
  const std::optional<ProcessEntry> running = processEntry(child, before.text());
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->parent, ::getpid());
  EXPECT_NE(running->state, "Z");

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  const std::optional<std::string> reaped = after.text();
  EXPECT_EQ(reaped, std::nullopt);
  EXPECT_TRUE(processEnded(child));
  for (const ProcessEntry& process : processTable()) EXPECT_NE(process.pid, child);
}

}  // namespace
}  // namespace ravo::test_support
