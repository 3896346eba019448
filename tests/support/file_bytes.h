#pragma once
// Whole files as bytes, for setting up a test and checking what it wrote.
// Plain standard streams, so tests of the system's own file helpers do not
// lean on the code they check.

#include <filesystem>
#include <fstream>
#include <iterator>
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

}  // namespace ravo::test_support
