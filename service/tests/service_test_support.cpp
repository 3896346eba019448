#include "service/tests/service_test_support.h"

namespace ravo::test_support {

// Fills a service config with port 0, web files under the jobs directory, the reader provider
// disabled and this build's PDF helper.
LocalServiceConfig loopbackConfig(const std::filesystem::path& jobs_directory,
                                  std::size_t worker_count) {
  LocalServiceConfig config;
  config.jobs_directory = jobs_directory;
  config.port = 0;
  config.web_directory = jobs_directory / "web";
  config.worker_count = worker_count;
  config.reader_provider.kind = ReaderProviderKind::disabled;
  config.pdf_helper.program = RAVO_PDF_HELPER_PATH;
  return config;
}

}  // namespace ravo::test_support
