#pragma once
// A scratch jobs directory per test and a service configuration on an
// ephemeral loopback port.

#include <filesystem>
#include <string>

#include "service/local_service.h"

namespace ravo::testing {

// Removed with its content when the object goes.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& label);
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Port 0, reader provider disabled.
LocalServiceConfig loopbackConfig(const std::filesystem::path& jobs_directory,
                                  std::size_t worker_count = 1);

}  // namespace ravo::testing
