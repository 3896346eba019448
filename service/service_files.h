#pragma once
// Whole-file helpers of the local service with its own failure texts; they
// keep no state. Paths in messages are the path's narrow form.

#include <filesystem>
#include <string>
#include <string_view>

namespace ravo {

// Creates or truncates the file and writes the bytes. std::runtime_error
// "Cannot write local service file: <path>" or
// "Failed while writing local service file: <path>".
void writeServiceFile(const std::filesystem::path& path, std::string_view bytes);

// std::runtime_error "Cannot open local service artifact: <path>" or
// "Cannot read local service artifact: <path>".
std::string readServiceFile(const std::filesystem::path& path);

// Writes "<path>.tmp", flushes it, renames it over `path` and flushes the
// directory. A failed write keeps writeServiceFile's message (naming the
// temporary file); a failed move throws "Cannot atomically replace local
// service file '<path>' (system error <errno>)". On any failure the
// temporary file is gone and the previous target is intact.
void replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ravo
