/*
 * Reads and writes the files exchanged with a reader provider through POSIX descriptors, and
 * checks the JSON and relative paths those files carry. The two byte-level routines retry on EINTR
 * and turn every open, read, write or close failure into std::runtime_error naming the path. The
 * JSON, log, identity-check and response helpers are built on them. The field and path checks
 * throw std::invalid_argument with the caller's label as the first words of the message. No state
 * is kept between calls.
 */
#include "intake/provider_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "graph/json_checks.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

// Upper bound on what readLogTail returns: a 5000-byte log comes back as its last 2048 bytes.
constexpr std::size_t kLogTailBytes = 2048;

// Closes the descriptor on every path; the writer checks its own close.
class Descriptor {
 public:
  // A negative value, as from a failed ::open, is held as it is and skipped by the destructor.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1 behind, so the destructor no longer closes
  // it; writeProviderFile uses this to make the close itself and see its result.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Splits on either separator and compares each element, including the empty ones that leading,
// doubled or trailing separators leave. The loop runs while start <= size so that the last element
// is tested too: "a/.." yields "a" then ".." and returns true, while "a..b" is one element and
// returns false.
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

// True for any ASCII letter followed by a colon, as in "C:" or "c:notes", whatever comes after it.
bool hasDrivePrefix(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// Elements of an absolute canonical path, without the empty element that a
// trailing separator leaves.
std::vector<std::string> elementsOf(const fs::path& path) {
  std::vector<std::string> elements;
  for (const fs::path& element : path) {
    // For an absolute path the first element is the root "/", so both lists compared in
    // resolveUnderSourceRoot begin with it.
    if (!element.empty()) elements.push_back(element.string());
  }
  return elements;
}

}  // namespace

std::string readProviderFile(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited across exec.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A directory counts as unopenable, as it is where directories cannot be
  // opened as files.
  struct stat info {};
  // fstat supplies both the directory test and the size used for the reservation below.
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
    throw std::runtime_error("Reader provider cannot open response: " + path.string());
  }
  std::string bytes;
  // st_size is trusted only for a regular file; for other kinds it is ignored, and the loop reads
  // to end of file either way.
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  // Reads in 64 KiB chunks until read returns 0; a short read only means another pass.
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      // An interrupted read is retried, not reported.
      if (errno == EINTR) continue;
      throw std::runtime_error("Reader provider cannot read response: " + path.string());
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

void writeProviderFile(const fs::path& path, std::string_view bytes) {
  // O_TRUNC discards any earlier content; the 0644 mode applies only when the file is created and
  // is reduced by the umask.
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    throw std::runtime_error("Reader provider cannot write file: " + path.string());
  }
  // Built once so that every write failure below reports the same text.
  const std::string failed = "Reader provider failed while writing file: " + path.string();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(failed);
    }
    // A write that makes no progress is treated as a failure, since retrying it could loop
    // forever.
    if (wrote == 0) throw std::runtime_error(failed);
    done += static_cast<std::size_t>(wrote);
  }
  // A deferred write error shows only at close.
  if (::close(file.release()) != 0) throw std::runtime_error(failed);
}

// Writes the file when nothing exists at the path; otherwise the path must be a regular file whose
// bytes equal `bytes` exactly, else "<label> identity changed" is thrown. fs::status follows
// symlinks, so a link to a matching regular file passes, and stat failures other than not-found
// throw std::filesystem::error.
void writeOrVerifyFile(const fs::path& path, std::string_view bytes, std::string_view label) {
  const fs::file_status status = fs::status(path);
  if (status.type() == fs::file_type::not_found) {
    writeProviderFile(path, bytes);
    return;
  }
  if (fs::is_regular_file(status) && readProviderFile(path) == bytes) return;
  throw std::runtime_error(std::string(label) + " identity changed");
}

nlohmann::json readJsonFile(const fs::path& path, std::string_view label) {
  try {
    const std::string text = readProviderFile(path);
    // Comments are not allowed (last argument false), so a comment is a parse error; read failures
    // and parse errors both come back as one runtime_error prefixed with the label.
    return nlohmann::json::parse(text, nullptr, true, false);
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string(label) + " is invalid JSON: " + error.what());
  }
}

std::string readLogTail(const fs::path& path) {
  // A missing log, or one that is not a regular file, gives an empty tail instead of an error.
  if (!fs::is_regular_file(fs::status(path))) return {};
  std::string bytes = readProviderFile(path);
  // Drops the front so that only the final kLogTailBytes bytes remain.
  if (bytes.size() > kLogTailBytes) bytes.erase(0, bytes.size() - kLogTailBytes);
  return bytes;
}

void requireKnownFields(const nlohmann::json& value,
                        std::initializer_list<std::string_view> allowed, std::string_view label) {
  // Keys must match an allowed name exactly, with case counted; an empty object always passes.
  if (!value.is_object()) throw std::invalid_argument(std::string(label) + " must be an object");
  for (const auto& item : value.items()) {
    if (std::find(allowed.begin(), allowed.end(), std::string_view(item.key())) == allowed.end()) {
      throw std::invalid_argument(std::string(label) + " contains unknown field '" + item.key() +
                                  "'");
    }
  }
}

// Checks run in a fixed order, so the message depends on it: "/a" or "C:a" is not relative,
// "a\\..\\b" is reported as escaping because ".." is found across backslashes, and "a\\b" is then
// refused as not relative.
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
  // weakly_canonical resolves symlinks in the existing part of the path, so a link inside the root
  // that points elsewhere resolves outside and is refused below.
  fs::path resolved = fs::weakly_canonical(root / relative);
  const fs::path base = fs::weakly_canonical(root);
  // Exact comparison: this file system tells letter cases apart, so a
  // case-blind match could accept a sibling directory.
  const std::vector<std::string> baseElements = elementsOf(base);
  // Elements are compared whole, so a root "/src/a" does not contain "/src/ab", which a plain
  // string-prefix test would accept.
  const std::vector<std::string> resolvedElements = elementsOf(resolved);
  if (resolvedElements.size() < baseElements.size() ||
      !std::equal(baseElements.begin(), baseElements.end(), resolvedElements.begin())) {
    throw std::invalid_argument(std::string(label) + " escapes its source root");
  }
  return resolved;
}

// Only A-Z change; every other byte, including non-ASCII bytes, is kept, and the argument is taken
// by value and returned.
std::string toLowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Accepts 1 to 128 characters drawn from lowercase ASCII letters, digits, '_' and '-'; any
// uppercase letter makes it false.
bool isProviderDrawingId(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The path's text names the source in parse errors; the parsed drawing_id must then equal
// `expected` exactly, or a runtime_error naming the expected id is thrown.
AgentReaderResponse readProviderResponse(const fs::path& path, std::string_view expected) {
  const std::string name = path.string();
  AgentReaderResponse response = parseAgentReaderResponse(readProviderFile(path), name);
  if (response.drawing_id != expected) {
    throw std::runtime_error("Reader provider response identity does not match request '" +
                             std::string(expected) + "'");
  }
  return response;
}

}  // namespace ravo
