#include "completion/completion_artifacts.h"

#include <stdexcept>

#include "platform/files.h"

namespace ravo {

std::string readCompletionArtifact(const std::filesystem::path& path) {
  try {
    return platform::readWholeFile(path);
  } catch (const platform::FileError& error) {
    if (error.step() == platform::FileStep::open) {
      throw std::runtime_error("Cannot read completion artifact: " + path.string());
    }
    throw std::runtime_error("Failed while reading completion artifact");
  }
}

void writeCompletionArtifact(const std::filesystem::path& path, std::string_view bytes) {
  try {
    platform::writeWholeFile(path, bytes);
  } catch (const platform::FileError& error) {
    if (error.step() == platform::FileStep::open) {
      throw std::runtime_error("Cannot write completion artifact: " + path.string());
    }
    throw std::runtime_error("Failed while writing completion artifact");
  }
}

void replaceCompletionArtifact(const std::filesystem::path& path, std::string_view bytes) {
  try {
    platform::replaceFileAtomically(path, bytes);
  } catch (const platform::FileError& error) {
    switch (error.step()) {
      case platform::FileStep::rename:
      case platform::FileStep::sync_directory:
        throw std::runtime_error("Cannot atomically replace completion artifact '" + path.string() +
                                 "' (system error " + std::to_string(error.errorNumber()) + ")");
      case platform::FileStep::open:
        throw std::runtime_error("Cannot write completion artifact: " + error.path().string());
      default:
        throw std::runtime_error("Failed while writing completion artifact");
    }
  }
}

}  // namespace ravo
