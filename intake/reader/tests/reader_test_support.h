#pragma once
// Helpers of the reader tests: digests from the coreutils tool, JSON text
// that is not UTF-8, and JSON text at the nesting and value limits.

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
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

// `levels` arrays, each but the innermost holding the next.
inline std::string nestedArrays(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// An array of zeros that is `values` JSON values in all, itself included.
inline std::string arrayOfValues(std::size_t values) {
  std::string text = "[";
  for (std::size_t i = 1; i < values; ++i) text += i == 1 ? "0" : ",0";
  return text + "]";
}

// The JSON values of a document: each object, array, string, number, true,
// false and null counts one, object keys none.
inline std::size_t valueCount(const nlohmann::json& value) {
  std::size_t count = 1;
  if (value.is_structured()) {
    for (const nlohmann::json& item : value) count += valueCount(item);
  }
  return count;
}

// The object text with one more member, "pad", holding `member`: placed
// last, where it makes the document deeper or longer only by itself.
inline std::string withPad(const std::string& object_text, const std::string& member) {
  const std::size_t end = object_text.rfind('}');
  return object_text.substr(0, end) + ",\"pad\":" + member + object_text.substr(end);
}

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
