#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/process_table.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo::platform {
namespace {

using test_support::hangBound;
using test_support::processEnded;
using test_support::processEndsWithin;
using test_support::readFileBytes;
using test_support::TempDir;
using test_support::writeFileBytes;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProcessOptions shell(const std::string& script) {
  ProcessOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", script};
  return options;
}

// The numbers of this process's open descriptors.
std::vector<std::string> openDescriptors() {
  std::vector<std::string> numbers;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    numbers.push_back(entry.path().filename().string());
  }
  return numbers;
}

Deadline in(std::chrono::milliseconds time) { return std::chrono::steady_clock::now() + time; }

TEST(Process, ExitCodesAndDeathsBySignal) {
  struct Case {
    const char* script;
    int code;
  };
  const Case cases[] = {
      {"exit 0", 0},          {"exit 3", 3},         {"exit 255", 255},      {"kill -TERM $$", 143},
      {"kill -KILL $$", 137}, {"kill -INT $$", 130}, {"kill -SEGV $$", 139}, {"true; false", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProcessResult result = runProcess(shell(c.script), hangBound(10s));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, c.code);
  }
}

TEST(Process, CapturesOutputAndErrorSeparately) {
  const ProcessResult result =
      runProcess(shell("printf 'out 1\\nout 2'; printf 'err\\n' >&2; exit 4"), hangBound(10s));
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.standard_output, "out 1\nout 2");
  EXPECT_EQ(result.standard_error, "err\n");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
  // Far more than a pipe holds, on both streams at once.
  const ProcessResult result = runProcess(
      shell("head -c 3000000 /dev/zero | tr '\\0' o & head -c 2000000 /dev/zero | tr '\\0' e >&2; "
            "wait"),
      hangBound(20s));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_output, std::string(3000000, 'o'));
  EXPECT_EQ(result.standard_error, std::string(2000000, 'e'));
}

TEST(Process, ArgumentsArePassedAsGiven) {
  ProcessOptions options = shell("printf '[%s]' \"$0\" \"$@\"");
  options.arguments.insert(options.arguments.end(), {"zero", "a b", "", "'\"\\"});
  const ProcessResult result = runProcess(options, hangBound(10s));
  EXPECT_EQ(result.standard_output, "[zero][a b][]['\"\\]");
}

TEST(Process, StandardInputIsTheNullDevice) {
  const ProcessResult result = runProcess(shell("readlink /proc/self/fd/0; cat"), hangBound(10s));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_output, "/dev/null\n");
}

TEST(Process, RunsInItsOwnProcessGroup) {
  const ProcessResult result = runProcess(shell("ps -o pgid= -p $$ 2>/dev/null || "
                                                "cut -d' ' -f5 /proc/$$/stat"),
                                          hangBound(10s));
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_NE(std::stol(result.standard_output), static_cast<long>(::getpgrp()));
}

TEST(Process, InheritsNoOtherDescriptor) {
  // A descriptor without close-on-exec, as a careless library would leave it.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const int high = ::dup2(leaked, 47);
  ASSERT_EQ(high, 47);
  const ProcessResult result = runProcess(
      shell("for fd in 3 " + std::to_string(leaked) +
            " 47; do if [ -e /proc/$$/fd/$fd ]; then echo open $fd; fi; done; echo done"),
      hangBound(10s));
  ::close(leaked);
  ::close(high);
  EXPECT_EQ(result.standard_output, "done\n");
}

TEST(Process, SignalMaskAndIgnoredSignalsAreReset) {
  // The parent ignores SIGINT and blocks SIGTERM; the child must still die of
  // both. A shell cannot undo an ignore it inherited, so a leak shows as exit 7.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &previous), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  const ProcessResult interrupted = runProcess(shell("kill -INT $$; exit 7"), hangBound(10s));
  const ProcessResult terminated = runProcess(shell("kill -TERM $$; exit 7"), hangBound(10s));
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGINT, &previous, nullptr);
  EXPECT_EQ(interrupted.exit_code, 130);
  EXPECT_EQ(terminated.exit_code, 143);
}

TEST(Process, WorkingDirectoryAndOutputFiles) {
  TempDir dir;
  writeFileBytes(dir / "out.log", "old content that is longer than the new");
  ProcessOptions options = shell("pwd; echo problem >&2");
  options.working_directory = dir.path();
  options.standard_output = ChildOutput::toFile(dir.path() / "out.log");
  options.standard_error = ChildOutput::toFile(dir.path() / "err.log");
  const ProcessResult result = runProcess(options, hangBound(10s));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_EQ(readFileBytes(dir.path() / "out.log"), fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(readFileBytes(dir.path() / "err.log"), "problem\n");
}

// What another program may have left at an output path: the child's output
// goes only into a regular file, and nothing else there is followed,
// truncated or waited on.
TEST(Process, RegularFileOutputTakesOnlyARegularFile) {
  TempDir dir;
  writeFileBytes(dir / "outside.txt", "keep me");
  writeFileBytes(dir / "old.log", "an older and longer log");
  fs::create_symlink(dir / "outside.txt", dir / "link.log");
  fs::create_symlink(dir / "never-created.txt", dir / "dangling.log");
  fs::create_directory(dir / "directory.log");
  fs::create_hard_link(dir / "outside.txt", dir / "hard-link.log");
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "read-fifo.log").c_str(), 0600), 0);
  // With a reader at its other end, a FIFO opens for writing at once.
  const Descriptor reader = openDescriptor((dir / "read-fifo.log").c_str(), O_RDWR);
  ASSERT_TRUE(reader.valid());

  struct Case {
    const char* name;
    fs::path path;
    int error;  // 0: the child runs and writes there
  };
  const Case cases[] = {
      {"new file", dir / "new.log", 0},
      {"older log", dir / "old.log", 0},
      {"link to a file outside", dir / "link.log", ELOOP},
      {"link to nothing yet", dir / "dangling.log", ELOOP},
      {"second name of a file outside", dir / "hard-link.log", EMLINK},
      {"directory", dir / "directory.log", EISDIR},
      {"FIFO without a reader", dir / "fifo.log", ENXIO},
      {"FIFO with a reader", dir / "read-fifo.log", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options = shell("echo written");
    options.standard_output = ChildOutput::toRegularFile(c.path);
    if (c.error == 0) {
      EXPECT_EQ(runProcess(options, hangBound(10s)).exit_code, 0);
      EXPECT_EQ(readFileBytes(c.path), "written\n");
      continue;
    }
    test_support::inspectThrown<ProcessError>([&] { ChildProcess child(options); },
                                              [&c](const ProcessError& error) {
                                                EXPECT_EQ(error.step(), ProcessStep::open_io);
                                                EXPECT_EQ(error.errorNumber(), c.error);
                                              });
  }
  EXPECT_EQ(readFileBytes(dir / "outside.txt"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "never-created.txt"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.log")));
}

TEST(Process, RelativeProgramIsTakenFromTheWorkingDirectory) {
  TempDir dir;
  writeFileBytes(dir / "tool.sh", "#!/bin/sh\necho tool \"$1\"\n");
  fs::permissions(dir.path() / "tool.sh", fs::perms::owner_all);
  ProcessOptions options;
  options.program = "./tool.sh";
  options.arguments = {"ran"};
  options.working_directory = dir.path();
  EXPECT_EQ(runProcess(options, hangBound(10s)).standard_output, "tool ran\n");
}

// A failed start leaves no child, running or unreaped, and no descriptor.
TEST(Process, StartFailuresNameTheStep) {
  TempDir dir;
  writeFileBytes(dir / "plain.txt", "not a program\n");
  writeFileBytes(dir / "no-format", "neither a script nor a binary\n");
  fs::permissions(dir.path() / "no-format", fs::perms::owner_all);
  struct Case {
    const char* name;
    ProcessOptions options;
    ProcessStep step;
    int error;
  };
  const auto program = [](const fs::path& path) {
    ProcessOptions options;
    options.program = path;
    return options;
  };
  const auto inDirectory = [](const fs::path& path) {
    ProcessOptions options = shell("exit 0");
    options.working_directory = path;
    return options;
  };
  const auto withOutput = [](ChildOutput ProcessOptions::*stream, const fs::path& path) {
    ProcessOptions options = shell("exit 0");
    options.*stream = ChildOutput::toFile(path);
    return options;
  };
  const Case cases[] = {
      {"missing program", program(dir / "no-such-program"), ProcessStep::spawn, ENOENT},
      {"directory as program", program(dir.path()), ProcessStep::spawn, EACCES},
      {"file that may not be executed", program(dir / "plain.txt"), ProcessStep::spawn, EACCES},
      {"executable in no known format", program(dir / "no-format"), ProcessStep::spawn, ENOEXEC},
      {"missing working directory", inDirectory(dir / "gone"), ProcessStep::spawn, ENOENT},
      {"file as working directory", inDirectory(dir / "plain.txt"), ProcessStep::spawn, ENOTDIR},
      {"output file is a directory", withOutput(&ProcessOptions::standard_output, dir.path()),
       ProcessStep::open_io, EISDIR},
      {"error file in a missing directory",
       withOutput(&ProcessOptions::standard_error, dir / "gone" / "e.log"), ProcessStep::open_io,
       ENOENT},
  };
  const std::size_t descriptors = openDescriptors().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::inspectThrown<ProcessError>([&] { ChildProcess child(c.options); },
                                              [&c](const ProcessError& error) {
                                                EXPECT_EQ(error.step(), c.step);
                                                EXPECT_EQ(error.errorNumber(), c.error);
                                              });
    EXPECT_EQ(test_support::childrenOf(::getpid()), std::vector<pid_t>{});
    EXPECT_EQ(openDescriptors().size(), descriptors);
  }
}

// Without CAP_SYS_RESOURCE no process may raise a hard limit, root included.
bool dropResourceCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_RESOURCE / 32].effective &= ~(1U << (CAP_SYS_RESOURCE % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Asks for more CPU time than this process's hard limit and writes on
// standard error what came of it. Lowering a hard limit is for good: for a
// process of its own.
[[noreturn]] void startAboveTheHardLimit() {
  const rlimit lowered{100, 100};
  if (::setrlimit(RLIMIT_CPU, &lowered) != 0 || !dropResourceCapability()) {
    std::fprintf(stderr, "cannot lower the hard limit for good\n");
    std::_Exit(1);
  }
  const std::size_t descriptors = openDescriptors().size();
  ProcessOptions options = shell("echo ran");
  options.limits.cpu_time = 200s;
  std::string seen = "started";
  try {
    ChildProcess child(options);
  } catch (const ProcessError& error) {
    seen = std::string(processStepName(error.step())) + " " + std::strerror(error.errorNumber());
  }
  seen += ", children " + std::to_string(test_support::childrenOf(::getpid()).size()) +
          ", new descriptors " + std::to_string(openDescriptors().size() - descriptors);
  std::fprintf(stderr, "%s\n", seen.c_str());
  std::_Exit(0);
}

// A limit the system refuses ends the start at that step, with no child left
// behind and no descriptor.
TEST(Process, ALimitTheSystemRefusesEndsTheStart) {
  EXPECT_EXIT(startAboveTheHardLimit(), ::testing::ExitedWithCode(0),
              "^process limit Operation not permitted, children 0, new descriptors 0\n$");
}

// Starts on several threads at once, while yet another thread keeps opening
// descriptors without close-on-exec as a careless library would: each child
// holds its three standard streams and nothing else (the shell's listing of
// its descriptors opens one more, number 3).
TEST(Process, ChildrenStartedOnSeveralThreadsAtOnceHoldOnlyTheirOwnStreams) {
  std::atomic<bool> starting{true};
  std::thread careless([&starting] {
    while (starting) {
      int ends[2];
      if (::pipe(ends) != 0) continue;
      ::close(ends[0]);
      ::close(ends[1]);
    }
  });
  constexpr int kThreads = 4;
  constexpr int kStartsPerThread = 25;
  std::vector<std::vector<std::string>> listings(kThreads);
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&listings, t] {
      for (int i = 0; i < kStartsPerThread; ++i) {
        const ProcessResult result =
            runProcess(shell("cd /proc/self/fd && echo *"), hangBound(60s));
        listings[t].push_back(result.standard_output);
      }
    });
  }
  for (std::thread& starter : starters) starter.join();
  starting = false;
  careless.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(listings[t], std::vector<std::string>(kStartsPerThread, "0 1 2 3\n"));
  }
}

// A child asked to go with its starting thread does so however soon that
// thread ends; another child is left alone.
TEST(Process, AChildCanGoWithTheThreadThatStartedIt) {
  std::optional<ChildProcess> bound;
  std::optional<ChildProcess> unbound;
  std::thread([&bound, &unbound] {
    ProcessOptions options = shell("exec sleep 60");
    options.killed_with_starting_thread = true;
    bound.emplace(options);
    unbound.emplace(shell("exec sleep 60"));
  }).join();
  EXPECT_EQ(bound->waitUntil(in(hangBound(10s))), 137);
  EXPECT_EQ(unbound->waitUntil(in(200ms)), std::nullopt);
  EXPECT_EQ(unbound->killGroup(), 137);
}

TEST(Process, TimeOutKillsTheWholeGroup) {
  // The grandchild holds the output pipe too; the run must still end. A run
  // that waited for the pipe would last the grandchild's 60 s, which lie past
  // the bound in every build.
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = runProcess(shell("echo started; sleep 60 & wait"), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, hangBound(10s));
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, 137);
}

// Once the child has exited, nothing it left running in its group may go on
// (and change what the caller reads next).
TEST(Process, AnExitedChildTakesItsGroupAlong) {
  ChildProcess child(shell("sleep 60 & echo $!; exit 0"));
  const std::optional<std::string> line = child.readOutputLine(in(hangBound(10s)));
  ASSERT_TRUE(line.has_value());
  const pid_t grandchild = static_cast<pid_t>(std::stol(*line));
  EXPECT_EQ(child.waitUntil(in(hangBound(10s))), 0);
  EXPECT_TRUE(processEndsWithin(grandchild, hangBound(5s))) << "the grandchild outlived the child";

  const ProcessResult result =
      runProcess(shell("sleep 60 >/dev/null 2>&1 & echo $!; exit 3"), hangBound(10s));
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(
      processEndsWithin(static_cast<pid_t>(std::stol(result.standard_output)), hangBound(5s)));
}

TEST(Process, KillingTheGroupTakesTheGrandchild) {
  ChildProcess child(shell("sleep 60 & echo $!; wait"));
  const std::optional<std::string> line = child.readOutputLine(in(hangBound(10s)));
  ASSERT_TRUE(line.has_value());
  const pid_t grandchild = static_cast<pid_t>(std::stol(*line));
  EXPECT_FALSE(processEnded(grandchild));
  EXPECT_EQ(child.killGroup(), 137);
  EXPECT_TRUE(processEndsWithin(grandchild, hangBound(5s)));
}

TEST(Process, WaitReturnsNothingBeforeTheDeadlineAndLeavesTheChildRunning) {
  ChildProcess child(shell("sleep 60"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child.waitUntil(in(200ms)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(processEnded(child.pid()));
  EXPECT_EQ(child.killGroup(), 137);
  EXPECT_EQ(child.waitUntil(in(0ms)), 137);
  EXPECT_EQ(child.killGroup(), 137);
}

TEST(Process, LinesArriveWhileTheChildRuns) {
  // The shape of a service test: read the banner, stop the child, wait.
  ChildProcess child(
      shell("trap 'exit 9' TERM; echo first; echo warn >&2; sleep 0.2; printf 'second\\nthird'; "
            "while :; do sleep 0.05; done"));
  EXPECT_EQ(child.readOutputLine(in(hangBound(10s))), "first");
  EXPECT_EQ(child.readOutputLine(in(hangBound(10s))), "second");
  // "third" has no line end yet: the read gives up at its deadline.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child.readOutputLine(in(150ms)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.waitUntil(in(hangBound(10s))), 9);
  EXPECT_EQ(child.capturedOutput(), "third");
  EXPECT_EQ(child.capturedError(), "warn\n");
  EXPECT_EQ(child.readOutputLine(in(hangBound(10s))), std::nullopt);
}

TEST(Process, SignalsReachTheChild) {
  struct Case {
    int signal_number;
    int code;
  };
  for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGKILL, 137}}) {
    SCOPED_TRACE(c.signal_number);
    ChildProcess child(shell("echo ready; exec sleep 60"));
    ASSERT_EQ(child.readOutputLine(in(hangBound(10s))), "ready");
    child.sendSignal(c.signal_number);
    EXPECT_EQ(child.waitUntil(in(hangBound(10s))), c.code);
    test_support::inspectThrown<ProcessError>([&] { child.sendSignal(SIGTERM); },
                                              [](const ProcessError& error) {
                                                EXPECT_EQ(error.step(), ProcessStep::signal);
                                                EXPECT_EQ(error.errorNumber(), ESRCH);
                                              });
  }
}

// Under an ignored SIGCHLD the kernel reaps the child itself and waitpid has
// nothing left to wait for: the wait must fail without leaving what the child
// started running, and never signal that pid again.
TEST(Process, AFailedWaitKillsTheGroupAndLetsThePidGo) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  pid_t grandchild = 0;
  bool grandchild_ended_at_once = false;
  {
    ChildProcess child(shell("sleep 60 & echo $!; exit 0"));
    const std::optional<std::string> line = child.readOutputLine(in(hangBound(10s)));
    if (line) grandchild = static_cast<pid_t>(std::stol(*line));
    const auto lostChild = [](const ProcessError& error) {
      EXPECT_EQ(error.step(), ProcessStep::wait);
      EXPECT_EQ(error.errorNumber(), ECHILD);
    };
    test_support::inspectThrown<ProcessError>([&] { child.waitUntil(in(hangBound(10s))); },
                                              lostChild);
    // Still holding the child: the failed wait itself ended the group.
    grandchild_ended_at_once = grandchild > 0 && processEndsWithin(grandchild, hangBound(5s));
    // A lost child is neither waited for again nor killed.
    for (const auto& again : {std::function<void()>([&] { child.waitUntil(in(0ms)); }),
                              std::function<void()>([&] { child.killGroup(); })}) {
      test_support::inspectThrown<ProcessError>(again, lostChild);
    }
    test_support::inspectThrown<ProcessError>([&] { child.sendSignal(SIGTERM); },
                                              [](const ProcessError& error) {
                                                EXPECT_EQ(error.step(), ProcessStep::signal);
                                                EXPECT_EQ(error.errorNumber(), ESRCH);
                                              });
  }
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(grandchild_ended_at_once);
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid = 0;
  {
    ChildProcess child(shell("exec sleep 60"));
    pid = child.pid();
  }
  // Reaped by the destructor: the pid is no longer our child.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(processEnded(pid));
}

// Set while a start is to be held up; cleared by the hold-up.
volatile sig_atomic_t hold_up_pending = 0;

// Sleeps 20 ms in the first signal handler that runs once the process has a
// child, as if the scheduler had taken the thread off the CPU there.
void holdUpOnceAChildExists(int) {
  const int saved_errno = errno;
  siginfo_t info{};
  if (hold_up_pending != 0 && ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    hold_up_pending = 0;
    const timespec pause{0, 20000000};
    ::nanosleep(&pause, nullptr);
  }
  errno = saved_errno;
}

// Each child reads its limits at once, while its starting thread is held up:
// a timer signal reaches that thread every 100 us, and a start blocks signals
// until its child runs the program, so the hold-up comes right there. Limits
// set on the child after that point were missing from every reading here.
TEST(Process, LimitsAreTheChildsOwn) {
  ProcessOptions limited = shell("ulimit -t; ulimit -v; ulimit -c");
  limited.limits.cpu_time = 7s;
  limited.limits.address_space_bytes = 3ULL << 30;
  limited.limits.no_core_file = true;
  struct sigaction hold_up {};
  struct sigaction previous {};
  hold_up.sa_handler = holdUpOnceAChildExists;
  hold_up.sa_flags = SA_RESTART;
  ASSERT_EQ(::sigaction(SIGRTMIN, &hold_up, &previous), 0);
  constexpr int kStarts = 20;
  std::vector<std::string> readings;
  // A thread of its own: signals still on their way to it end with it.
  std::thread([&limited, &readings] {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGRTMIN;
    event._sigev_un._tid = ::gettid();
    timer_t timer{};
    ASSERT_EQ(::timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    const itimerspec every_100_us{{0, 100000}, {0, 100000}};
    if (::timer_settime(timer, 0, &every_100_us, nullptr) == 0) {
      for (int i = 0; i < kStarts; ++i) {
        hold_up_pending = 1;
        const ProcessResult result = runProcess(limited, hangBound(60s));
        readings.push_back(std::to_string(result.exit_code) + ": " + result.standard_output);
      }
    }
    ::timer_delete(timer);
  }).join();
  ::sigaction(SIGRTMIN, &previous, nullptr);
  ASSERT_EQ(readings.size(), std::size_t{kStarts});
  int without_limits = 0;
  std::string first_wrong;
  for (const std::string& reading : readings) {
    // ulimit -v counts KiB.
    if (reading == "0: 7\n3145728\n0\n") continue;
    if (without_limits++ == 0) first_wrong = reading;
  }
  EXPECT_EQ(without_limits, 0) << "children of " << kStarts << "; the first read " << first_wrong;

  // Each is set alone, and a child without limits has the parent's.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_CPU, &own), 0);
  const std::string parents_cpu =
      own.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_cur);
  ProcessOptions core_only = shell("ulimit -t; ulimit -c");
  core_only.limits.no_core_file = true;
  EXPECT_EQ(runProcess(core_only, hangBound(10s)).standard_output, parents_cpu + "\n0\n");
}

TEST(Process, AChildPastItsCpuTimeIsEnded) {
  ProcessOptions spinning = shell("while :; do :; done");
  spinning.limits.cpu_time = 1s;
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = runProcess(spinning, hangBound(60s));
  EXPECT_FALSE(result.timed_out);
  // SIGXCPU at the limit, or SIGKILL where the soft and hard limits meet.
  EXPECT_TRUE(result.exit_code == 128 + SIGXCPU || result.exit_code == 137) << result.exit_code;
  // About a second of CPU time; the bound only tells an end from a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, hangBound(30s));
}

TEST(Process, AChildCannotMapPastItsAddressSpace) {
  // 1 GiB of address space asked for (and never touched): refused within
  // 256 MiB, granted within 4 GiB.
  ProcessOptions python = shell("exec python3 -c 'import mmap; m = mmap.mmap(-1, 1 << 30)'");
  python.limits.address_space_bytes = 256ULL << 20;
  const ProcessResult refused = runProcess(python, hangBound(60s));
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.standard_error.find("Cannot allocate memory"), std::string::npos)
      << refused.standard_error;
  python.limits.address_space_bytes = 4ULL << 30;
  EXPECT_EQ(runProcess(python, hangBound(60s)).exit_code, 0);
}

TEST(Process, OutputReadsStraightIntoABuffer) {
  ChildProcess child(
      shell("echo first; echo warn >&2; head -c 3000000 /dev/zero | tr '\\0' o; exec sleep 60"));
  EXPECT_EQ(child.readOutputLine(in(hangBound(10s))), "first");
  // What the line read captured beyond its line comes first, then the pipe.
  std::string buffer(3000000, '\0');
  EXPECT_EQ(child.readOutput(buffer, in(hangBound(10s))), 3000000u);
  EXPECT_EQ(buffer, std::string(3000000, 'o'));
  // Nothing more arrives: the read gives up at its deadline.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child.readOutput(std::span<char>(buffer.data(), 10), in(200ms)), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(child.killGroup(), 137);
  EXPECT_EQ(child.capturedError(), "warn\n");

  // At the end of the output, what arrived and no more.
  ChildProcess ended(shell("printf abc"));
  EXPECT_EQ(ended.readOutput(buffer, in(hangBound(10s))), 3u);
  EXPECT_EQ(buffer.substr(0, 3), "abc");
  EXPECT_EQ(ended.readOutput(buffer, in(hangBound(10s))), 0u);
  EXPECT_EQ(ended.waitUntil(in(hangBound(10s))), 0);
}

}  // namespace
}  // namespace ravo::platform
