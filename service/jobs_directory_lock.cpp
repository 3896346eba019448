/*
 * Opens or creates the lock file and takes an exclusive, non-blocking flock on it. A lock that is
 * already held and every other failure throw different messages, and a throw destroys the
 * descriptor member that was already built.
 */
#include "service/jobs_directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <stdexcept>

namespace ravo {

JobsDirectoryLock::JobsDirectoryLock(const std::filesystem::path& jobs_directory)
    : descriptor_(
          platform::openDescriptor((jobs_directory / ".lock").c_str(), O_RDWR | O_CREAT, 0644)) {
  if (!descriptor_.valid()) {
    throw std::runtime_error("Cannot lock local service jobs directory: " +
                             jobs_directory.string());
  }
  int result;
  do {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; only an
    // interrupted call is retried.
    result = ::flock(descriptor_.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == EWOULDBLOCK) {
      throw std::runtime_error("Local service jobs directory is in use: " +
                               jobs_directory.string());
    }
    throw std::runtime_error("Cannot lock local service jobs directory: " +
                             jobs_directory.string());
  }
}

}  // namespace ravo
