/*
 * Wraps the platform's whole-file read, write and atomic replace with completion-specific failure
 * texts. Each message is built from the path on every call, so the calls share no state.
 */
#include "completion/completion_artifacts.h"

#include "platform/files.h"

namespace ravo {
namespace {

// The plain write and the atomic replace both use this, so they report write failures in the same
// words.
platform::FileWording writeWording(const std::filesystem::path& path) {
  return {"Cannot write completion artifact: " + path.string(),
          "Failed while writing completion artifact"};
}

}  // namespace

std::string readCompletionArtifact(const std::filesystem::path& path) {
  return platform::readWholeFile(path, {"Cannot read completion artifact: " + path.string(),
                                        "Failed while reading completion artifact"});
}

void writeCompletionArtifact(const std::filesystem::path& path, std::string_view bytes) {
  platform::writeWholeFile(path, bytes, writeWording(path));
}

void replaceCompletionArtifact(const std::filesystem::path& path, std::string_view bytes) {
  // A failed write names the temporary file it wrote.
  platform::replaceFileAtomically(
      path, bytes,
      {writeWording(platform::temporaryPathFor(path)),
       "Cannot atomically replace completion artifact '" + path.string() + "'"});
}

}  // namespace ravo
