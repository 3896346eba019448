#pragma once
// Helpers of the reader tests: digests from the coreutils tool, and JSON
// text that is not UTF-8.

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/file_bytes.h"

namespace ravo::test_support {

// A JSON text holding a byte that is not UTF-8 (E9, an accented e in
// Latin-1), as a reader on another code page might write it, and the JSON
// library's complaint about it once the quoted byte has become U+FFFD.
inline const std::string kLatin1Json = "{\"note\": \"caf\xE9\"}\n";
inline const std::string kLatin1ParseError =
    "[json.exception.parse_error.101] parse error at line 1, column 15: syntax error while "
    "parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"caf\xEF\xBF\xBD\"'";

// A digest as a reader that writes lower case would give it.
inline std::string lowerHex(std::string digest) {
  for (char& c : digest) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return digest;
}

// The digest the coreutils tool prints for a file, upper-cased: an
// implementation independent of the code under test.
inline std::string coreutilsSha256(const std::filesystem::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run sha256sum");
  char buffer[65] = {};
  const std::size_t got = std::fread(buffer, 1, 64, pipe);
  ::pclose(pipe);
  if (got != 64) throw std::runtime_error("sha256sum gave no digest for " + path.string());
  std::string digest(buffer, 64);
  for (char& c : digest) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return digest;
}

inline std::string coreutilsSha256OfBytes(const std::filesystem::path& scratch,
                                          const std::string& bytes) {
  const std::filesystem::path file = scratch / "coreutils-input.bin";
  writeFileBytes(file, bytes);
  std::string digest = coreutilsSha256(file);
  std::filesystem::remove(file);
  return digest;
}

}  // namespace ravo::test_support
