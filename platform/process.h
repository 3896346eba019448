#pragma once
// Child processes on POSIX: each child runs in a process group of its own,
// with standard input from /dev/null, standard output and error in files or
// captured through pipes, no other inherited descriptor, an empty signal mask
// and default signal dispositions. Waiting is always against a deadline.
// Nothing the child leaves in its group outlives it: once the child has
// exited, and before any wait reports its exit, the whole group is killed,
// so whoever reads the child's outputs afterwards reads them unchanging; a
// child killed at a time-out takes its group with it the same way.
// Descendants that leave the group themselves (setsid, setpgid) are out of
// reach. A death by signal n reads as exit code 128 + n.
//
// Everything above, the resource limits (ProcessOptions::limits) included,
// holds from the first instruction of the child's program: the child sets
// itself up between its clone and its exec (child_start.h), so no program
// runs, not even its dynamic loading, without the limits it was started
// under. Nothing of the parent is copied for a start, however large it is.
//
// A ChildProcess belongs to one thread at a time. Starting children from
// several threads at once is safe: no descriptor of one start leaks into
// another child.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptor.h"

namespace ravo::platform {

enum class ProcessStep {
  open_io,  // opening /dev/null, an output file or a capture pipe
  spawn,    // starting the program (a missing program or directory included)
  wait,     // waiting for the child
  signal,   // sending it a signal
  limit,    // a resource limit the system refuses (the program never runs)
};

std::string_view processStepName(ProcessStep step);

class ProcessError : public std::runtime_error {
 public:
  ProcessError(ProcessStep step, int error_number, const std::string& subject);

  ProcessStep step() const noexcept { return step_; }
  int errorNumber() const noexcept { return error_number_; }

 private:
  ProcessStep step_;
  int error_number_;
};

// Where one of the child's standard streams goes.
struct ChildOutput {
  enum class Kind { capture, file, regular_file };
  Kind kind = Kind::capture;
  // Kind::file: created or truncated, whatever it is (a device included).
  // Kind::regular_file: the same, for a path where someone else may have put
  // anything: a final symbolic link is not followed and the open does not
  // block, and anything but a regular file there is refused (ProcessError
  // open_io: ELOOP for a link, ENXIO for a FIFO nobody reads, EINVAL for
  // anything else that opens, EMLINK for a file that also has another name)
  // before it is truncated.
  std::filesystem::path path;

  static ChildOutput captured() { return {}; }
  static ChildOutput toFile(std::filesystem::path file) { return {Kind::file, std::move(file)}; }
  static ChildOutput toRegularFile(std::filesystem::path file) {
    return {Kind::regular_file, std::move(file)};
  }
};

// What the child may use; nothing is limited by default. A child that
// passes its CPU time dies of SIGKILL (exit 137) or SIGXCPU (exit 152); one
// that passes its address space finds its allocations failing.
struct ResourceLimits {
  // RLIMIT_CPU, soft and hard alike, in whole seconds of CPU time of all
  // its threads.
  std::optional<std::chrono::seconds> cpu_time;
  // RLIMIT_AS, soft and hard alike.
  std::optional<std::uint64_t> address_space_bytes;
  // RLIMIT_CORE 0: a crash leaves no core file.
  bool no_core_file = false;
};

struct ProcessOptions {
  // Started directly, without a search path; a relative path is taken from
  // the working directory below.
  std::filesystem::path program;
  // argv[1..]; argv[0] is the program path as given.
  std::vector<std::string> arguments;
  // Empty: the parent's current directory.
  std::filesystem::path working_directory;
  ChildOutput standard_output;
  ChildOutput standard_error;
  ResourceLimits limits;
  // SIGKILL to the child once the thread that started it ends, or its whole
  // process does: for a helper whose only reader is that thread. A
  // ChildProcess moved to another thread still goes with the starting one.
  bool killed_with_starting_thread = false;
};

using Deadline = std::chrono::steady_clock::time_point;

class ChildProcess {
 public:
  // Starts the child; failures are ProcessError (open_io, spawn or limit)
  // and leave nothing running.
  explicit ChildProcess(const ProcessOptions& options);
  // A child not yet reaped is killed with its group and reaped.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // The next whole line of captured standard output, without its "\n", as it
  // arrives. nullopt at the deadline, or when standard output has ended
  // without another whole line (a partial last line stays in
  // capturedOutput()). Standard error is drained meanwhile.
  std::optional<std::string> readOutputLine(Deadline deadline);

  // Moves the next bytes of captured standard output into `buffer`: first
  // what capturedOutput() holds, then straight from the pipe as they arrive,
  // with no copy on the way, until the buffer is full, standard output ends
  // or the deadline passes. Returns how many bytes it placed; fewer than the
  // buffer holds when the output ended or the deadline came first. Standard
  // error is drained meanwhile.
  std::size_t readOutput(std::span<char> buffer, Deadline deadline);

  // Whether standard output has ended and all it carried has been taken
  // (true for a stream that is not captured).
  bool outputEnded() const noexcept { return !output_.fd.valid() && output_.text.empty(); }

  // The exit code once the child has ended, or nullopt if it is still running
  // at the deadline (it is then left running). When the child has ended, its
  // group is killed before it is reaped (the group id stays the child's until
  // then, so no other group can be hit). Captured streams are drained
  // meanwhile, and once more after the child ended. Calls after the child was
  // reaped return its exit code again.
  // A wait that fails (the child was reaped elsewhere, as under an ignored
  // SIGCHLD) first kills the child's group, so nothing it started outlives
  // the wait, then throws ProcessError (wait); the child is never signalled
  // again, and every later wait or kill throws the same way.
  std::optional<int> waitUntil(Deadline deadline);

  // SIGKILL to the child's process group, then reaps the child (blocking).
  // Returns the exit code: 137, or the earlier one if the child had already
  // been reaped (the group is then left alone, its id may be reused).
  int killGroup();

  // Sends the signal to the child alone. A child already reaped gives
  // ProcessError (signal, ESRCH).
  void sendSignal(int signal_number);

  // Captured text not yet taken: standard output minus the lines returned by
  // readOutputLine, and all of standard error.
  const std::string& capturedOutput() const noexcept { return output_.text; }
  const std::string& capturedError() const noexcept { return error_.text; }

 private:
  struct Capture {
    Descriptor fd;  // read end, non-blocking; not valid when not captured or ended
    std::string text;
  };

  // Reads what the pipes hold, waiting at most until the deadline for the
  // first byte when wait is true. With `leave_output`, standard output is
  // only waited for, not read.
  void pump(Deadline deadline, bool wait, bool leave_output = false);
  // Waits for the child (blocking) and records its exit; a failed wait
  // marks it lost and throws ProcessError (wait).
  void reap();
  void reapWith(int status);

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  // Set when waiting failed: the pid may no longer be ours to signal.
  bool lost_ = false;
  Capture output_;
  Capture error_;
};

struct ProcessResult {
  int exit_code = 0;
  bool timed_out = false;       // killed with its group at the time-out (exit_code 137)
  std::string standard_output;  // captured text; empty for a stream sent to a file
  std::string standard_error;
};

// Starts the child and waits for it at most timeout; on time-out its group is
// killed and it is reaped.
ProcessResult runProcess(const ProcessOptions& options, std::chrono::milliseconds timeout);

}  // namespace ravo::platform
