#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/child_start.h"

namespace ravo::platform {
namespace {

// Without a pollable exit notification, waiting for the child checks its
// state at this interval; captured output wakes the wait sooner.
constexpr std::chrono::milliseconds kExitPollInterval{5};

std::string describe(ProcessStep step, int error_number, const std::string& subject) {
  std::string text(processStepName(step));
  text.append(" failed for ").append(subject).append(": ").append(std::strerror(error_number));
  return text;
}

// Descriptors of the child's standard streams on the parent's side; all are
// close-on-exec and closed again once the child has started.
class ParentEnds {
 public:
  int keep(Descriptor fd) {
    fds_.push_back(std::move(fd));
    return fds_.back().get();
  }

 private:
  std::vector<Descriptor> fds_;
};

Descriptor openChecked(const std::filesystem::path& path, int flags, mode_t mode) {
  Descriptor fd = openDescriptor(path.c_str(), flags, mode);
  if (!fd.valid()) throw ProcessError(ProcessStep::open_io, errno, path.string());
  return fd;
}

// Opens a file for the child to write where anything may stand; truncates
// it only once it is known to be a regular file with no other name (a hard
// link planted there would have its other name's file emptied).
Descriptor openRegularOutput(const std::filesystem::path& path) {
  Descriptor fd = openChecked(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    throw ProcessError(ProcessStep::open_io, errno, path.string());
  }
  if (!S_ISREG(status.st_mode)) throw ProcessError(ProcessStep::open_io, EINVAL, path.string());
  if (status.st_nlink > 1) throw ProcessError(ProcessStep::open_io, EMLINK, path.string());
  if (::ftruncate(fd.get(), 0) != 0) throw ProcessError(ProcessStep::open_io, errno, path.string());
  // The child writes to a file it may expect to block like any other.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw ProcessError(ProcessStep::open_io, errno, path.string());
  }
  return fd;
}

// Returns the descriptor the child gets for the stream, and gives capture
// the parent's read end when the stream is captured.
int childEndFor(const ChildOutput& output, ParentEnds& ends, Descriptor& capture) {
  if (output.kind == ChildOutput::Kind::file) {
    return ends.keep(openChecked(output.path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  }
  if (output.kind == ChildOutput::Kind::regular_file) {
    return ends.keep(openRegularOutput(output.path));
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw ProcessError(ProcessStep::open_io, errno, "pipe");
  capture.reset(pipeFds[0]);
  ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  return ends.keep(Descriptor(pipeFds[1]));
}

int exitCodeOf(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

std::string_view processStepName(ProcessStep step) {
  switch (step) {
    case ProcessStep::open_io:
      return "opening a standard stream";
    case ProcessStep::spawn:
      return "process start";
    case ProcessStep::wait:
      return "process wait";
    case ProcessStep::signal:
      return "process signal";
    case ProcessStep::limit:
      return "process limit";
  }
  throw std::logic_error("Unknown ProcessStep value");
}

ProcessError::ProcessError(ProcessStep step, int error_number, const std::string& subject)
    : std::runtime_error(describe(step, error_number, subject)),
      step_(step),
      error_number_(error_number) {}

// A failure on the way leaves nothing open: the capture ends are members and
// the child's ends are owned by `ends`.
ChildProcess::ChildProcess(const ProcessOptions& options) {
  ParentEnds ends;
  const int input = ends.keep(openChecked("/dev/null", O_RDONLY, 0));
  const int output = childEndFor(options.standard_output, ends, output_.fd);
  const int error = childEndFor(options.standard_error, ends, error_.fd);

  pid_ = startChild(options, {input, output, error});
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      lost_(std::exchange(other.lost_, false)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_code_ && !lost_) {
    try {
      killGroup();
    } catch (...) {
      // Nothing more can be done for a child that cannot be reaped.
    }
  }
}

void ChildProcess::pump(Deadline deadline, bool wait, bool leave_output) {
  pollfd fds[2];
  Capture* captures[2];
  nfds_t count = 0;
  for (Capture* capture : {&output_, &error_}) {
    if (!capture->fd.valid()) continue;
    fds[count] = pollfd{capture->fd.get(), POLLIN, 0};
    captures[count++] = capture;
  }
  int timeout = 0;
  if (wait) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
  }
  if (count == 0) {
    if (timeout > 0) ::poll(nullptr, 0, timeout);
    return;
  }
  if (::poll(fds, count, timeout) <= 0) return;
  char buffer[65536];
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0 || (leave_output && captures[i] == &output_)) continue;
    Capture& capture = *captures[i];
    for (;;) {
      const ssize_t got = ::read(capture.fd.get(), buffer, sizeof buffer);
      if (got > 0) {
        capture.text.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // End of stream, or an error that ends it.
      capture.fd.reset();
      break;
    }
  }
}

std::optional<std::string> ChildProcess::readOutputLine(Deadline deadline) {
  for (;;) {
    const std::size_t end = output_.text.find('\n');
    if (end != std::string::npos) {
      std::string line = output_.text.substr(0, end);
      output_.text.erase(0, end + 1);
      return line;
    }
    if (!output_.fd.valid() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(deadline, true);
  }
}

std::size_t ChildProcess::readOutput(std::span<char> buffer, Deadline deadline) {
  std::size_t placed = std::min(buffer.size(), output_.text.size());
  std::memcpy(buffer.data(), output_.text.data(), placed);
  output_.text.erase(0, placed);
  while (placed < buffer.size() && output_.fd.valid()) {
    const ssize_t got = ::read(output_.fd.get(), buffer.data() + placed, buffer.size() - placed);
    if (got > 0) {
      placed += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      pump(deadline, true, true);
      continue;
    }
    // End of stream, or an error that ends it.
    output_.fd.reset();
  }
  return placed;
}

void ChildProcess::reapWith(int status) {
  exit_code_ = exitCodeOf(status);
  // Whatever the child wrote before it ended is in the pipes now; output of
  // its descendants that arrives later is not waited for.
  pump(Deadline{}, false);
}

std::optional<int> ChildProcess::waitUntil(Deadline deadline) {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0 || lost_) throw ProcessError(ProcessStep::wait, ECHILD, "child");
  for (;;) {
    // Looks without reaping: while the ended child is not reaped, its pid
    // cannot name another process or group.
    siginfo_t info{};
    const int looked = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (looked == 0 && info.si_pid == pid_) {
      // Whatever the child left running in its group could still change the
      // outputs that the caller is about to read.
      ::kill(-pid_, SIGKILL);
      reap();
      return exit_code_;
    }
    if (looked < 0 && errno != EINTR) {
      const int error_number = errno;
      // The group keeps the child's pid reserved while any member lives, so
      // this reaches only what the child started; then the pid is let go.
      ::kill(-pid_, SIGKILL);
      lost_ = true;
      throw ProcessError(ProcessStep::wait, error_number, "child");
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    pump(std::min(deadline, now + kExitPollInterval), true);
  }
}

int ChildProcess::killGroup() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0 || lost_) throw ProcessError(ProcessStep::wait, ECHILD, "child");
  // The group id is the child's pid, which cannot be reused before the child
  // is reaped, so this reaches only its group.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  reap();
  return *exit_code_;
}

void ChildProcess::reap() {
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, 0);
    if (reaped == pid_) {
      reapWith(status);
      return;
    }
    if (errno != EINTR) {
      lost_ = true;
      throw ProcessError(ProcessStep::wait, errno, "child");
    }
  }
}

void ChildProcess::sendSignal(int signal_number) {
  if (exit_code_ || pid_ <= 0 || lost_) throw ProcessError(ProcessStep::signal, ESRCH, "child");
  if (::kill(pid_, signal_number) != 0) throw ProcessError(ProcessStep::signal, errno, "child");
}

ProcessResult runProcess(const ProcessOptions& options, std::chrono::milliseconds timeout) {
  ChildProcess child(options);
  ProcessResult result;
  const std::optional<int> code = child.waitUntil(std::chrono::steady_clock::now() + timeout);
  if (code) {
    result.exit_code = *code;
  } else {
    result.timed_out = true;
    result.exit_code = child.killGroup();
  }
  result.standard_output = child.capturedOutput();
  result.standard_error = child.capturedError();
  return result;
}

}  // namespace ravo::platform
