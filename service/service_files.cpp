#include "service/service_files.h"

#include <stdexcept>

#include "platform/files.h"

namespace ravo {

void writeServiceFile(const std::filesystem::path& path, std::string_view bytes) {
  try {
    platform::writeWholeFile(path, bytes);
  } catch (const platform::FileError& error) {
    if (error.step() == platform::FileStep::open) {
      throw std::runtime_error("Cannot write local service file: " + path.string());
    }
    throw std::runtime_error("Failed while writing local service file: " + path.string());
  }
}

std::string readServiceFile(const std::filesystem::path& path) {
  try {
    return platform::readWholeFile(path);
  } catch (const platform::FileError& error) {
    if (error.step() == platform::FileStep::open) {
      throw std::runtime_error("Cannot open local service artifact: " + path.string());
    }
    throw std::runtime_error("Cannot read local service artifact: " + path.string());
  }
}

void replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  try {
    platform::replaceFileAtomically(path, bytes);
  } catch (const platform::FileError& error) {
    switch (error.step()) {
      case platform::FileStep::rename:
      case platform::FileStep::sync_directory:
        throw std::runtime_error("Cannot atomically replace local service file '" + path.string() +
                                 "' (system error " + std::to_string(error.errorNumber()) + ")");
      case platform::FileStep::open:
        throw std::runtime_error("Cannot write local service file: " + error.path().string());
      default:
        throw std::runtime_error("Failed while writing local service file: " +
                                 error.path().string());
    }
  }
}

}  // namespace ravo
