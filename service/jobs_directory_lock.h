#pragma once
// An exclusive advisory lock on "<jobs>/.lock", held for the object's life.
// flock locks belong to the open file, so a second lock on the same jobs
// directory fails in another process and in this one alike.

#include <filesystem>

namespace ravo {

class JobsDirectoryLock {
 public:
  // The jobs directory must exist. std::runtime_error "Local service jobs
  // directory is in use: <jobs>" when another holder has it, or "Cannot lock
  // local service jobs directory: <jobs>" when the lock file cannot be opened.
  explicit JobsDirectoryLock(const std::filesystem::path& jobs_directory);
  ~JobsDirectoryLock();
  JobsDirectoryLock(const JobsDirectoryLock&) = delete;
  JobsDirectoryLock& operator=(const JobsDirectoryLock&) = delete;

 private:
  int descriptor_ = -1;
};

}  // namespace ravo
