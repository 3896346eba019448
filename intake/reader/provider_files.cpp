/*
 * Reads, hashes and writes the files that reader providers exchange, and checks the paths and ids
 * that name them. Each bounded read goes through platform::readWholeFile or platform::InputFile
 * with the same wording and regular-file rule, so sha256ProviderFile, writeOrVerifyFile,
 * readJsonFile and readProviderResponse fail alike. readLogTail differs only in taking the default
 * RegularFileOnly limit. checkRelativePath vets path text, and resolveUnderSourceRoot then checks
 * where the joined path resolves. No state is kept between calls.
 */
#include "intake/reader/provider_files.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "graph/json_text.h"
#include "intake/reader/sha256.h"
#include "platform/files.h"
#include "platform/process_resources.h"
#include "platform/utf8.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLogTailBytes = 2048;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Both '/' and '\\' split elements, and the loop also runs when start equals the size, so a final
// element is tested too. Trace "a/..": "a" spans 0 to 1 and ".." spans 2 to 4, so the result is
// true; "a..b" is one element and passes.
bool hasDotDotElement(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    if (text.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Only the shape "<letter>:" is tested, so "C:", "c:x" and "C:\\x" all match while "1:x" does not.
bool hasDrivePrefix(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// Elements of an absolute canonical path, without the empty element that a
// trailing separator leaves.
std::vector<std::string> elementsOf(const fs::path& path) {
  std::vector<std::string> elements;
  // An absolute path yields its root (for example "/") first, then each name. A trailing separator
  // yields an empty last element, and dropping it makes "/a/b/" and "/a/b" compare equal.
  for (const fs::path& element : path) {
    if (!element.empty()) elements.push_back(element.string());
  }
  return elements;
}

platform::FileWording readWording(const fs::path& path) {
  return {"Reader provider cannot open response: " + path.string(),
          "Reader provider cannot read response: " + path.string()};
}

platform::RegularFileOnly readRule(const fs::path& path, std::uint64_t max_bytes) {
  return {max_bytes, "Reader provider file is not a regular file: " + path.string(),
          "Reader provider file is larger than " + std::to_string(kProviderFileLimit) +
              " bytes: " + path.string()};
}

}  // namespace

std::string readProviderFile(const fs::path& path) {
  std::string bytes =
      platform::readWholeFile(path, readWording(path), readRule(path, kProviderFileLimit));
  if (bytes.size() > platform::kHeapReleaseAfterBytes) platform::noteLargeInput();
  return bytes;
}

std::string sha256ProviderFile(const fs::path& path) {
  platform::InputFile input(path, readWording(path), readRule(path, kProviderFileLimit));
  Sha256Hasher hasher;
  // 64 KiB chunks keep memory flat up to kProviderFileLimit; readSome returning 0 ends the loop at
  // end of file.
  std::vector<char> buffer(65536);
  while (const std::size_t got = input.readSome(buffer.data(), buffer.size())) {
    hasher.update(buffer.data(), got);
  }
  return hasher.finishHex();
}

void writeProviderFile(const fs::path& path, std::string_view bytes) {
  platform::writeWholeFile(path, bytes,
                           {"Reader provider cannot write file: " + path.string(),
                            "Reader provider failed while writing file: " + path.string()});
}

void writeOrVerifyFile(const fs::path& path, std::string_view bytes, std::string_view label) {
  // fs::status follows links, so a link whose target is missing also reports not_found here.
  const fs::file_status status = fs::status(path);
  if (status.type() == fs::file_type::not_found) {
    writeProviderFile(path, bytes);
    return;
  }
  // A directory, another file type or a regular file with other bytes all reach the throw. A file
  // past the limit throws readProviderFile's error instead.
  if (fs::is_regular_file(status) && readProviderFile(path) == bytes) return;
  throw std::runtime_error(std::string(label) + " identity changed");
}

nlohmann::json readJsonFile(const fs::path& path, std::string_view label) {
  try {
    // The read sits inside the try as well, so a missing file and a syntax error both surface
    // under the "<label> is invalid JSON" prefix.
    return parseLimitedJsonText(readProviderFile(path), {"nesting deeper than 16 levels",
                                                         "more than 1000000 values", ""});
  } catch (const std::exception& error) {
    // A path in a failure to read need not be UTF-8 (the JSON reader's quote
    // of the text already is).
    throw std::runtime_error(std::string(label) +
                             " is invalid JSON: " + platform::toValidUtf8(error.what()));
  }
}

std::string readLogTail(const fs::path& path) {
  if (!fs::is_regular_file(fs::status(path))) return {};
  // A reader may write gigabytes before it fails; only the tail is read.
  platform::InputFile input(path, readWording(path),
                            readRule(path, platform::RegularFileOnly{}.max_bytes));
  input.seekToLast(kLogTailBytes);
  std::string tail(kLogTailBytes, '\0');
  std::size_t filled = 0;
  // readSome may return fewer bytes than asked, so reads repeat until the buffer is full or a read
  // returns 0. resize then drops the unfilled zero bytes, so a 500-byte log gives a 500-byte
  // string.
  while (filled < tail.size()) {
    const std::size_t got = input.readSome(tail.data() + filled, tail.size() - filled);
    if (got == 0) break;
    filled += got;
  }
  tail.resize(filled);
  return tail;
}

void requireKnownFields(const nlohmann::json& value,
                        std::initializer_list<std::string_view> allowed, std::string_view label) {
  if (!value.is_object()) throw std::invalid_argument(std::string(label) + " must be an object");
  // nlohmann::json keeps object keys in a sorted map, so the first unknown key met is the first in
  // bytewise order.
  for (const auto& item : value.items()) {
    if (std::find(allowed.begin(), allowed.end(), std::string_view(item.key())) == allowed.end()) {
      throw std::invalid_argument(std::string(label) + " contains unknown field '" + item.key() +
                                  "'");
    }
  }
}

fs::path checkRelativePath(std::string_view text, std::string_view label) {
  const std::string notRelative = std::string(label) + " must be a non-empty relative path";
  // Windows forms are refused here too: a manifest written for Windows must
  // not mean something else on this file system.
  if (text.empty() || isSeparator(text.front()) || hasDrivePrefix(text)) {
    throw std::invalid_argument(notRelative);
  }
  if (hasDotDotElement(text)) {
    throw std::invalid_argument(std::string(label) + " must not escape its source root");
  }
  if (text.find('\\') != std::string_view::npos) throw std::invalid_argument(notRelative);
  return fs::path(text);
}

fs::path resolveUnderSourceRoot(const fs::path& root, std::string_view text,
                                std::string_view label) {
  const fs::path relative = checkRelativePath(text, label);
  // weakly_canonical resolves links and "." elements in the part of the path that exists, so the
  // comparison below sees where the file really lies.
  fs::path resolved = fs::weakly_canonical(root / relative);
  const fs::path base = fs::weakly_canonical(root);
  // Exact comparison: this file system tells letter cases apart, so a
  // case-blind match could accept a sibling directory.
  const std::vector<std::string> baseElements = elementsOf(base);
  const std::vector<std::string> resolvedElements = elementsOf(resolved);
  // Whole elements are compared, not string prefixes. Root "/src/root" gives {"/", "src", "root"}
  // and "/src/rootx/f" gives {"/", "src", "rootx", "f"}; these differ at the third element
  // although the texts share a prefix.
  if (resolvedElements.size() < baseElements.size() ||
      !std::equal(baseElements.begin(), baseElements.end(), resolvedElements.begin())) {
    throw std::invalid_argument(std::string(label) + " escapes its source root");
  }
  return resolved;
}

std::string toLowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool isProviderDrawingId(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Upper case is refused, so "Plate-1" fails and "plate-1" passes. With no '.', '/' or '\\'
    // allowed, an id used as a file name stays one element.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

AgentReaderResponse readProviderResponse(const fs::path& path, std::string_view expected) {
  const std::string name = path.string();
  // The drawing id is compared only after the document parses, so a malformed file reports its
  // parse failure first.
  AgentReaderResponse response = parseLimitedAgentReaderResponse(readProviderFile(path), name);
  if (response.drawing_id != expected) {
    throw std::runtime_error("Reader provider response identity does not match request '" +
                             std::string(expected) + "'");
  }
  return response;
}

}  // namespace ravo
