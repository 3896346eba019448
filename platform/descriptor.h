#pragma once
// Sole owner of one POSIX file descriptor (a file, a pipe end, a socket).
//
// Invariant: a Descriptor holds either -1 or a descriptor that no other
// owner will close; it is closed exactly once, by the destructor, reset,
// move assignment or close, whichever comes first. Moving hands the
// descriptor over and leaves -1 behind. One thread uses an owner at a time;
// the descriptor itself may be used from other threads while the owner
// lives (a shutdown from one thread, a blocked accept in another).

#include <sys/types.h>

namespace ravo::platform {

class Descriptor {
 public:
  Descriptor() noexcept = default;
  // Takes ownership of fd; -1 (or any negative value) owns nothing.
  explicit Descriptor(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // Closes without looking at the result; code that must know whether a
  // deferred write error surfaced at the close calls close() first.
  ~Descriptor();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller owns it now.
  int release() noexcept;
  // Closes the held descriptor (if any) and takes fd instead.
  void reset(int fd = -1) noexcept;
  // Closes now and reports the close: 0, or the errno it failed with. The
  // descriptor counts as closed either way (a close is never retried, since
  // the number may already belong to someone else). 0 when nothing is held.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added (no descriptor of ours reaches a spawned
// child), retried on EINTR. On failure the result is not valid() and errno
// holds the reason.
Descriptor openDescriptor(const char* path, int flags, mode_t mode = 0);

}  // namespace ravo::platform
