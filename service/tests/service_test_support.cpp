#include "service/tests/service_test_support.h"

#include <unistd.h>

#include <atomic>

namespace ravo::testing {

ScratchDirectory::ScratchDirectory(const std::string& label) {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("ravo_" + label + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

LocalServiceConfig loopbackConfig(const std::filesystem::path& jobs_directory,
                                  std::size_t worker_count) {
  LocalServiceConfig config;
  config.jobs_directory = jobs_directory;
  config.port = 0;
  config.web_directory = jobs_directory / "web";
  config.worker_count = worker_count;
  config.reader_provider.kind = ReaderProviderKind::disabled;
  return config;
}

}  // namespace ravo::testing
