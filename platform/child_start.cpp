#include "platform/child_start.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace ravo::platform {
namespace {

// The kernel's signal set (64 signals), and its signal action, whose all-zero
// form is the default disposition with nothing masked.
constexpr long kKernelSignalSetBytes = 8;
struct KernelSignalAction {
  std::uint64_t words[4];
};
constexpr KernelSignalAction kDefaultAction{};
constexpr std::uint64_t kEmptySignalSet = 0;

// Far more than the child's few calls need, a lazy symbol binding on the way
// included.
constexpr std::size_t kChildStackBytes = 64 * 1024;

struct ResourceSetting {
  int resource;
  rlimit value;
};

// Everything the child reads, and where it reports a failed step. It lives in
// the starting thread's frame, which stays put while that thread is
// suspended.
struct Plan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_directory = nullptr;  // nullptr: stay where the parent is
  std::array<int, 3> streams{};
  std::array<ResourceSetting, 3> limits{};
  int limit_count = 0;
  bool killed_with_starting_thread = false;
  pid_t parent = 0;

  bool failed = false;
  ProcessStep failed_step = ProcessStep::spawn;
  int error_number = 0;
};

// The child's code runs in the parent's memory before any program of its
// own: it must not be instrumented, and it leaves only through exit or exec.
#define RAVO_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] RAVO_CHILD_CODE void failChild(Plan& plan, ProcessStep step) {
  plan.error_number = errno;
  plan.failed_step = step;
  plan.failed = true;
  for (;;) ::syscall(SYS_exit_group, 127);
}

RAVO_CHILD_CODE int runChild(void* argument) {
  Plan& plan = *static_cast<Plan*>(argument);
  for (int signal_number = 1; signal_number < _NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    if (::syscall(SYS_rt_sigaction, signal_number, &kDefaultAction, nullptr,
                  kKernelSignalSetBytes) != 0) {
      failChild(plan, ProcessStep::spawn);
    }
  }
  if (::syscall(SYS_setpgid, 0, 0) != 0) failChild(plan, ProcessStep::spawn);
  for (int target = 0; target < 3; ++target) {
    const int source = plan.streams[target];
    // dup3 refuses a descriptor onto itself; such a one only has to survive
    // the exec.
    const long moved = source == target ? ::syscall(SYS_fcntl, target, F_SETFD, 0)
                                        : ::syscall(SYS_dup3, source, target, 0);
    if (moved < 0) failChild(plan, ProcessStep::spawn);
  }
  if (plan.working_directory != nullptr &&
      ::syscall(SYS_chdir, plan.working_directory) != 0) {
    failChild(plan, ProcessStep::spawn);
  }
  for (int i = 0; i < plan.limit_count; ++i) {
    if (::syscall(SYS_prlimit64, 0, plan.limits[i].resource, &plan.limits[i].value, nullptr) !=
        0) {
      failChild(plan, ProcessStep::limit);
    }
  }
  if (plan.killed_with_starting_thread) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
      failChild(plan, ProcessStep::spawn);
    }
    // The starting thread cannot end while it is suspended, but its whole
    // process can be killed: then the signal asked for will never come.
    if (::syscall(SYS_getppid) != plan.parent) {
      errno = ESRCH;
      failChild(plan, ProcessStep::spawn);
    }
  }
  if (::syscall(SYS_close_range, 3, ~0U, 0) != 0) failChild(plan, ProcessStep::spawn);
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kEmptySignalSet, nullptr,
                kKernelSignalSetBytes) != 0) {
    failChild(plan, ProcessStep::spawn);
  }
  ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
  failChild(plan, ProcessStep::spawn);
}

#undef RAVO_CHILD_CODE

// The child's stack, with an inaccessible page below it: an overflow faults
// instead of writing into whatever lies there.
class ChildStack {
 public:
  explicit ChildStack(const std::string& subject) {
    const auto guard_bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size_ = guard_bytes + kChildStackBytes;
    void* base = ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw ProcessError(ProcessStep::spawn, errno, subject);
    base_ = static_cast<char*>(base);
    if (::mprotect(base_ + guard_bytes, kChildStackBytes, PROT_READ | PROT_WRITE) != 0) {
      const int error_number = errno;
      ::munmap(base_, size_);
      throw ProcessError(ProcessStep::spawn, error_number, subject);
    }
  }
  ~ChildStack() { ::munmap(base_, size_); }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;

  void* top() const noexcept { return base_ + size_; }

 private:
  std::size_t size_ = 0;
  char* base_ = nullptr;
};

}  // namespace

pid_t startChild(const ProcessOptions& options, const std::array<int, 3>& streams) {
  const std::string subject = options.program.string();
  std::vector<std::string> texts;
  texts.reserve(options.arguments.size() + 1);
  texts.push_back(subject);
  texts.insert(texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  Plan plan;
  plan.program = options.program.c_str();
  plan.argv = argv.data();
  plan.envp = environ;
  if (!options.working_directory.empty()) {
    plan.working_directory = options.working_directory.c_str();
  }
  plan.streams = streams;
  const auto limit = [&plan](int resource, rlim_t value) {
    plan.limits[static_cast<std::size_t>(plan.limit_count++)] = {resource, {value, value}};
  };
  const ResourceLimits& limits = options.limits;
  if (limits.cpu_time) limit(RLIMIT_CPU, static_cast<rlim_t>(limits.cpu_time->count()));
  if (limits.address_space_bytes) {
    limit(RLIMIT_AS, static_cast<rlim_t>(*limits.address_space_bytes));
  }
  if (limits.no_core_file) limit(RLIMIT_CORE, 0);
  plan.killed_with_starting_thread = options.killed_with_starting_thread;
  plan.parent = ::getpid();

  ChildStack stack(subject);
  // No handler of the parent's may run in the child before it has reset
  // them all; the child unblocks only right before the exec.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(runChild, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw ProcessError(ProcessStep::spawn, clone_error, subject);
  if (plan.failed) {
    // The child has exited already; only its exit status is left to take.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw ProcessError(plan.failed_step, plan.error_number, subject);
  }
  return pid;
}

}  // namespace ravo::platform
