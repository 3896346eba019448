#pragma once
// Whole files as bytes, for setting up a test and checking what it wrote.
// Plain standard streams, so tests of the system's own file helpers do not
// lean on the code they check.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ravo::test_support {

// Throws std::runtime_error when the file cannot be opened, so a missing
// file never reads as empty.
inline std::string readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("test cannot open " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the missing parent directories first; replaces any earlier content.
inline void writeFileBytes(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("test cannot write " + path.string());
}

// Every entry below the directory, by its path relative to it: a file's
// bytes, or the text "<directory>" for a directory. Two directories hold the
// same files with the same bytes when their maps are equal.
inline std::map<std::string, std::string> directoryBytes(const std::filesystem::path& directory) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    const std::string name = std::filesystem::relative(entry.path(), directory).string();
    contents[name] =
        entry.is_directory() ? std::string("<directory>") : readFileBytes(entry.path());
  }
  return contents;
}

}  // namespace ravo::test_support
