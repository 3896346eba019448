/*
 * Implements the owner's moves, release, reset and close. Every path that gives up the descriptor
 * first swaps in -1 with std::exchange, so the owner never keeps a number it has already closed or
 * handed away.
 */
#include "platform/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ravo::platform {

Descriptor::Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

Descriptor::~Descriptor() { close(); }

int Descriptor::release() noexcept { return std::exchange(fd_, -1); }

void Descriptor::reset(int fd) noexcept {
  // Closing and then keeping the same number would close it twice later.
  if (fd >= 0 && fd == fd_) return;
  close();
  fd_ = fd < 0 ? -1 : fd;
}

int Descriptor::close() noexcept {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return 0;
  // A failed close still leaves -1 behind, and its errno is returned rather than thrown.
  return ::close(fd) == 0 ? 0 : errno;
}

Descriptor openDescriptor(const char* path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Descriptor(fd);
}

}  // namespace ravo::platform
