#pragma once
// Whole-file helpers of the completion workflow, with its own failure texts.
// They keep no state: the decision journal and the transition run them under
// the jobs lock (or during start-up recovery), the provenance stamp in a job
// worker on the files of the job it runs.

#include <filesystem>
#include <string>
#include <string_view>

namespace ravo {

// Every byte of the file. std::runtime_error "Cannot read completion
// artifact: <path>" when it cannot be opened (a missing file or a
// directory), "Failed while reading completion artifact" on a read error.
std::string readCompletionArtifact(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes, without asking for a
// flush to storage. std::runtime_error "Cannot write completion artifact:
// <path>" or "Failed while writing completion artifact".
void writeCompletionArtifact(const std::filesystem::path& path, std::string_view bytes);

// Writes "<path>.tmp" as writeCompletionArtifact does (with its messages,
// naming the temporary file), flushes it, moves it over `path` and flushes
// the directory. A failed move throws "Cannot atomically replace completion
// artifact '<path>' (system error <errno>)". On any failure the temporary
// file is removed and the previous file is intact.
void replaceCompletionArtifact(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ravo
