#include "service/service_files.h"

#include <stdexcept>

#include "platform/files.h"

namespace ravo {

namespace {

platform::FileWording writeWording(const std::filesystem::path& path) {
  return {"Cannot write local service file: " + path.string(),
          "Failed while writing local service file: " + path.string()};
}

}  // namespace

void writeServiceFile(const std::filesystem::path& path, std::string_view bytes) {
  platform::writeWholeFile(path, bytes, writeWording(path));
}

std::string readServiceFile(const std::filesystem::path& path) {
  return platform::readWholeFile(path, {"Cannot open local service artifact: " + path.string(),
                                        "Cannot read local service artifact: " + path.string()});
}

void replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  try {
    platform::replaceFileAtomically(path, bytes);
  } catch (const platform::FileError& error) {
    // A failed write names the temporary file it wrote.
    std::string text;
    switch (error.step()) {
      case platform::FileStep::rename:
      case platform::FileStep::sync_directory:
        text = "Cannot atomically replace local service file '" + path.string() +
               "' (system error " + std::to_string(error.errorNumber()) + ")";
        break;
      case platform::FileStep::open:
        text = writeWording(error.path()).cannot_open;
        break;
      default:
        text = writeWording(error.path()).failed;
    }
    throw platform::FileError(error.step(), error.errorNumber(), error.path(), text);
  }
}

}  // namespace ravo
