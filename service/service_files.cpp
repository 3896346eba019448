/*
 * Wraps the platform whole-file read, write and atomic-replace calls with the local service's own
 * failure texts, built from the path's string form. It keeps no state.
 */
#include "service/service_files.h"

#include <stdexcept>

#include "platform/files.h"

namespace ravo {

namespace {

// Pairs the open-failure text with the write-failure text. Used both for direct writes and for the
// temporary file of an atomic replace.
platform::FileWording writeWording(const std::filesystem::path& path) {
  return {"Cannot write local service file: " + path.string(),
          "Failed while writing local service file: " + path.string()};
}

}  // namespace

void writeServiceFile(const std::filesystem::path& path, std::string_view bytes) {
  platform::writeWholeFile(path, bytes, writeWording(path));
}

std::string readServiceFile(const std::filesystem::path& path) {
  // Reads use "artifact" wording where writes say "file", so a message tells reads and writes
  // apart.
  return platform::readWholeFile(path, {"Cannot open local service artifact: " + path.string(),
                                        "Cannot read local service artifact: " + path.string()});
}

void replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  // A failed write names the temporary file it wrote.
  platform::replaceFileAtomically(
      path, bytes,
      {writeWording(platform::temporaryPathFor(path)),
       "Cannot atomically replace local service file '" + path.string() + "'"});
}

}  // namespace ravo
