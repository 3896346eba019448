#pragma once
// How ChildProcess starts its program: the new process is set up between
// the clone and the exec, so everything ProcessOptions asks for holds from
// the first instruction of the program.
//
// The child is cloned vfork-style (CLONE_VM | CLONE_VFORK) onto a stack of
// its own: it shares the parent's memory, so nothing of a large service is
// copied, and the starting thread is suspended until the child has exec'd
// or exited. Until then the child makes only system calls, none through a
// library wrapper that could take a lock a parent thread holds or run a
// sanitizer's code, and allocates nothing; the parent prepares every byte it
// reads. In order, the child:
//   1. sets every signal's disposition to the default: the parent's handlers
//      must not run in its memory, and what the parent ignores (a service
//      ignores SIGPIPE) must not stay ignored in the program; every signal
//      is blocked from the clone until step 8;
//   2. becomes the leader of a process group of its own, which a time-out
//      kills with whatever the program started;
//   3. takes the three descriptors as its standard input, output and error;
//   4. changes to the working directory, if one is given;
//   5. sets its resource limits;
//   6. asks for SIGKILL once the starting thread ends, if that is wanted, and
//      ends at once should the parent already be gone;
//   7. closes every descriptor above 2, those opened elsewhere without
//      close-on-exec too (a leaked pipe end would keep a reader waiting);
//   8. empties its signal mask (a service blocks SIGINT and SIGTERM in its
//      threads);
//   9. executes the program.
// A failed step is written into the parent's memory with its errno and the
// child exits with 127 before the starting thread runs again.
//
// Safe from several threads at once: each start has its own plan and stack,
// and step 7 keeps another start's descriptors out of this child.

#include <sys/types.h>

#include <array>

#include "platform/process.h"

namespace ravo::platform {

// Starts options.program with `streams` (open descriptors, which the caller
// keeps) as its standard input, output and error, and returns its pid once
// it runs the program. A failure is ProcessError at spawn (a missing program
// or working directory included), or at limit for a resource limit the
// system refuses; the failed child has been reaped.
pid_t startChild(const ProcessOptions& options, const std::array<int, 3>& streams);

}  // namespace ravo::platform
