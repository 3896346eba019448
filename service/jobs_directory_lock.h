#pragma once
// An exclusive advisory lock on "<jobs>/.lock", held for the object's life.
// flock locks belong to the open file, so a second lock on the same jobs
// directory fails in another process and in this one alike.

#include <filesystem>

#include "platform/descriptor.h"

namespace ravo {

class JobsDirectoryLock {
 public:
  // The jobs directory must exist. std::runtime_error "Local service jobs
  // directory is in use: <jobs>" when another holder has it, or "Cannot lock
  // local service jobs directory: <jobs>" when the lock file cannot be opened.
  explicit JobsDirectoryLock(const std::filesystem::path& jobs_directory);

 private:
  // Closing it releases the lock.
  platform::Descriptor descriptor_;
};

}  // namespace ravo
