#pragma once
// File and path helpers shared by the reader providers and the reader
// evidence checks: whole-file reads and writes, write-once files, JSON files,
// log tails, and relative paths kept inside a source root. Stateless; safe on
// any thread.
//
// Paths in messages are the narrow text of the path as given or joined, never
// made absolute.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "intake/reader/agent_reader_response.h"

namespace ravo {

// The most a provider reads of any one file.
inline constexpr std::uint64_t kProviderFileLimit = 16777216;

// Every byte of the file. std::runtime_error "Reader provider cannot open
// response: <p>" / "Reader provider cannot read response: <p>" (the wording
// holds for every whole-file read of the providers). A file past
// platform::kHeapReleaseAfterBytes is noted (platform::noteLargeInput), so
// the thread that read it hands the freed heap back once its request or
// stage is done.
//
// Whatever stands at the path was put there by someone else, so the file is
// opened without blocking and must be a regular file (links followed) of at
// most kProviderFileLimit bytes, also while it is read: else
// std::runtime_error "Reader provider file is not a regular file: <p>" /
// "Reader provider file is larger than 16777216 bytes: <p>".
std::string readProviderFile(const std::filesystem::path& path);

// The SHA-256 digest of a file, read under readProviderFile's rule and with
// its failures; the file is hashed as it is read, never held whole.
std::string sha256ProviderFile(const std::filesystem::path& path);

// Creates or truncates the file. std::runtime_error "Reader provider cannot
// write file: <p>" / "Reader provider failed while writing file: <p>".
void writeProviderFile(const std::filesystem::path& path, std::string_view bytes);

// A write-once file: written when nothing exists at the path; an existing
// regular file with the same bytes is left untouched; anything else throws
// std::runtime_error "<label> identity changed" and leaves the path as it is.
void writeOrVerifyFile(const std::filesystem::path& path, std::string_view bytes,
                       std::string_view label);

// Every failure, I/O included, is std::runtime_error
// "<label> is invalid JSON: <inner message>", the inner message made valid
// UTF-8 (bytes of the file that the parser quotes become U+FFFD). The file is
// read under the limits of parseLimitedJsonText, which refuse it with the
// inner messages "nesting deeper than 16 levels" and "more than 1000000
// values" before any document is built.
nlohmann::json readJsonFile(const std::filesystem::path& path, std::string_view label);

// The last 2048 bytes of a regular file (all of a shorter one) of any size,
// read without the rest; an empty string when the path is not a regular
// file. Failures are readProviderFile's, except that size is no refusal.
std::string readLogTail(const std::filesystem::path& path);

// The value must be an object whose keys are all allowed. std::invalid_argument
// "<label> must be an object" / "<label> contains unknown field '<key>'" (the
// first unknown key in bytewise order).
void requireKnownFields(const nlohmann::json& value,
                        std::initializer_list<std::string_view> allowed, std::string_view label);

// Returns the text as a relative path, unchanged. Refuses, as
// std::invalid_argument "<label> must be a non-empty relative path": empty
// text, a leading '/' or '\', a drive prefix ("C:"), a UNC prefix and any other
// backslash; as "<label> must not escape its source root": any ".." element
// (with '/' and '\' both taken as separators).
std::filesystem::path checkRelativePath(std::string_view text, std::string_view label);

// The weakly canonical form of root/text, which must lie at or below the
// weakly canonical root, element by element and case-sensitively; else
// std::invalid_argument "<label> escapes its source root". Links are resolved
// before the comparison, so a link out of the root is refused.
std::filesystem::path resolveUnderSourceRoot(const std::filesystem::path& root,
                                             std::string_view text, std::string_view label);

// Bytes 'A' to 'Z' become 'a' to 'z'; every other byte stays.
std::string toLowerAscii(std::string text);

// 1 to 128 bytes of a-z, 0-9, '_' and '-': the drawing ids that providers
// turn into file names.
bool isProviderDrawingId(std::string_view text);

// Reads and parses a response file (parseLimitedAgentReaderResponse); its
// drawing id must equal `expected`, else std::runtime_error "Reader provider
// response identity does not match request '<expected>'".
AgentReaderResponse readProviderResponse(const std::filesystem::path& path,
                                         std::string_view expected);

}  // namespace ravo
