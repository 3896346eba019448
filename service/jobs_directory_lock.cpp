#include "service/jobs_directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace ravo {

JobsDirectoryLock::JobsDirectoryLock(const std::filesystem::path& jobs_directory) {
  const std::filesystem::path lock_path = jobs_directory / ".lock";
  descriptor_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor_ < 0) {
    throw std::runtime_error("Cannot lock local service jobs directory: " +
                             jobs_directory.string());
  }
  int result;
  do {
    result = ::flock(descriptor_, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const bool held_elsewhere = errno == EWOULDBLOCK;
    ::close(descriptor_);
    descriptor_ = -1;
    if (held_elsewhere) {
      throw std::runtime_error("Local service jobs directory is in use: " +
                               jobs_directory.string());
    }
    throw std::runtime_error("Cannot lock local service jobs directory: " +
                             jobs_directory.string());
  }
}

JobsDirectoryLock::~JobsDirectoryLock() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace ravo
