#pragma once
// A service configuration on an ephemeral loopback port.

#include <filesystem>

#include "service/local_service.h"

namespace ravo::test_support {

// Port 0, reader provider disabled, the PDF helper of this build (the
// including target defines RAVO_PDF_HELPER_PATH).
LocalServiceConfig loopbackConfig(const std::filesystem::path& jobs_directory,
                                  std::size_t worker_count = 1);

}  // namespace ravo::test_support
