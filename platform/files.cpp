/*
 * Reads and writes whole files through Descriptor and raises every failure as FileError. That
 * error records the failed step, errno and path, and takes its message from the caller's wording
 * or else from describe. Writes go through writeFile: open, write everything, an optional fsync,
 * then a checked close. InputFile checks the file at open (not a directory; optionally only a
 * regular file under a byte cap) and enforces the cap again while reading. replaceFileAtomically
 * writes a sibling .tmp file durably, renames it over the target, and then fsyncs the directory so
 * the rename itself is made durable.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace ravo::platform {
namespace {

// For example, step write on out.txt gives "write failed for out.txt: " followed by strerror's
// text for the errno.
std::string describe(FileStep step, int error_number, const std::filesystem::path& path) {
  std::string text(fileStepName(step));
  text.append(" failed for ").append(path.string()).append(": ");
  text.append(std::strerror(error_number));
  return text;
}

// Only an open failure uses cannot_open; every later step shares failed. When that text is empty,
// the FileError constructor falls back to describe.
[[noreturn]] void fail(FileStep step, int error_number, const std::filesystem::path& path,
                       const FileWording& wording) {
  throw FileError(step, error_number, path,
                  step == FileStep::open ? wording.cannot_open : wording.failed);
}

// Returns 0 or the errno of the failing write.
int writeAll(int fd, std::string_view bytes) {
  // Short writes are normal on pipes and sockets, so the written prefix is dropped and the rest
  // retried; EINTR also retries.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Opens with the given flags, writes the bytes, then (when durable) fsync,
// then a checked close.
void writeFile(const std::filesystem::path& path, int flags, std::string_view bytes, bool durable,
               const FileWording& wording) {
  // Mode 0666 is further limited by the umask. The caller's flag chooses truncate, append or
  // exclusive create.
  Descriptor fd = openDescriptor(path.c_str(), O_WRONLY | O_CREAT | flags, 0666);
  if (!fd.valid()) fail(FileStep::open, errno, path, wording);
  if (const int error = writeAll(fd.get(), bytes)) fail(FileStep::write, error, path, wording);
  if (durable && ::fsync(fd.get()) != 0) fail(FileStep::sync, errno, path, wording);
  // The close is checked because some write errors surface only at close, which the Descriptor
  // destructor would ignore.
  if (const int error = fd.close()) fail(FileStep::close, error, path, wording);
}

std::string readAll(InputFile& input) {
  std::string bytes;
  // The hint stays 0 for an empty or non-regular file, so the reserve is only an estimate.
  bytes.reserve(input.sizeHint());
  char buffer[65536];
  while (const std::size_t got = input.readSome(buffer, sizeof buffer)) bytes.append(buffer, got);
  return bytes;
}

// A failed rename or directory flush of a replacement, in the caller's words.
[[noreturn]] void failMove(FileStep step, int error_number, const std::filesystem::path& target,
                           const ReplaceWording& wording) {
  // Empty move wording leaves the text empty, so FileError composes its default message. Otherwise
  // the errno number is appended, for example "(system error 13)".
  throw FileError(step, error_number, target,
                  wording.move.empty()
                      ? std::string()
                      : wording.move + " (system error " + std::to_string(error_number) + ")");
}

void syncDirectoryOf(const std::filesystem::path& target, const ReplaceWording& wording) {
  std::filesystem::path directory = target.parent_path();
  // A bare file name has an empty parent path, so the current directory is synced instead.
  if (directory.empty()) directory = ".";
  Descriptor fd = openDescriptor(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd.valid()) failMove(FileStep::sync_directory, errno, target, wording);
  if (::fsync(fd.get()) != 0) failMove(FileStep::sync_directory, errno, target, wording);
}

}  // namespace

std::string_view fileStepName(FileStep step) {
  switch (step) {
    case FileStep::open:
      return "open";
    case FileStep::read:
      return "read";
    case FileStep::write:
      return "write";
    case FileStep::sync:
      return "sync";
    case FileStep::close:
      return "close";
    case FileStep::rename:
      return "rename";
    case FileStep::sync_directory:
      return "directory sync";
  }
  // Reached only for a value outside the listed enumerators, since each case returns.
  throw std::logic_error("Unknown FileStep value");
}

FileError::FileError(FileStep step, int error_number, const std::filesystem::path& path,
                     const std::string& text)
    : std::runtime_error(text.empty() ? describe(step, error_number, path) : text),
      step_(step),
      error_number_(error_number),
      path_(path) {}

InputFile::InputFile(const std::filesystem::path& path, FileWording wording)
    : InputFile(path, std::move(wording), std::nullopt) {}

InputFile::InputFile(const std::filesystem::path& path, FileWording wording, RegularFileOnly rule)
    : InputFile(path, std::move(wording), std::optional<RegularFileOnly>(std::move(rule))) {}

InputFile::InputFile(const std::filesystem::path& path, FileWording wording,
                     std::optional<RegularFileOnly> rule)
    // O_NONBLOCK changes nothing for a regular file; it only keeps the open
    // from waiting for the other end of a FIFO.
    : fd_(openDescriptor(path.c_str(), O_RDONLY | (rule ? O_NONBLOCK : 0))),
      path_(path),
      wording_(std::move(wording)),
      rule_(std::move(rule)) {
  if (!fd_.valid()) fail(FileStep::open, errno, path_, wording_);
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0) fail(FileStep::open, errno, path_, wording_);
  // A directory can be opened read-only, so it is refused here with EISDIR under the open wording.
  if (S_ISDIR(status.st_mode)) fail(FileStep::open, EISDIR, path_, wording_);
  // FIFOs, devices and other non-regular files fail with the rule's own message. The O_NONBLOCK
  // open is what lets a FIFO get this far.
  if (rule_ && !S_ISREG(status.st_mode)) {
    throw FileError(FileStep::open, EINVAL, path_, rule_->not_regular);
  }
  // The size is checked only for a regular file with a positive size; otherwise size_hint_ is left
  // untouched.
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    if (rule_ && static_cast<std::uint64_t>(status.st_size) > rule_->max_bytes) {
      throw FileError(FileStep::open, EFBIG, path_, rule_->too_large);
    }
    size_hint_ = static_cast<std::size_t>(status.st_size);
  }
}

void InputFile::seekToLast(std::size_t bytes) {
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0) fail(FileStep::read, errno, path_, wording_);
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
  // For a 100-byte file, asking for the last 30 bytes seeks to 70, and asking for 500 seeks to 0.
  // A negative st_size counts as 0.
  const std::uint64_t start = size > bytes ? size - bytes : 0;
  if (::lseek(fd_.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    fail(FileStep::read, errno, path_, wording_);
  }
}

std::size_t InputFile::readSome(char* buffer, std::size_t size) {
  if (rule_) {
    // One byte past the limit is enough to tell that the file grew beyond it.
    const std::uint64_t allowed = rule_->max_bytes - std::min(read_, rule_->max_bytes);
    if (allowed < size) size = static_cast<std::size_t>(allowed + 1);
  }
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer, size);
    if (got >= 0) {
      read_ += static_cast<std::uint64_t>(got);
      if (rule_ && read_ > rule_->max_bytes) {
        throw FileError(FileStep::read, EFBIG, path_, rule_->too_large);
      }
      return static_cast<std::size_t>(got);
    }
    // EINTR repeats the read; any other error throws under the read step.
    if (errno != EINTR) fail(FileStep::read, errno, path_, wording_);
  }
}

std::string readWholeFile(const std::filesystem::path& path, const FileWording& wording) {
  InputFile input(path, wording);
  return readAll(input);
}

std::string readWholeFile(const std::filesystem::path& path, const FileWording& wording,
                          const RegularFileOnly& rule) {
  InputFile input(path, wording, rule);
  return readAll(input);
}

void writeWholeFile(const std::filesystem::path& path, std::string_view bytes,
                    const FileWording& wording) {
  writeFile(path, O_TRUNC, bytes, false, wording);
}

void appendToFile(const std::filesystem::path& path, std::string_view bytes,
                  const FileWording& wording) {
  writeFile(path, O_APPEND, bytes, false, wording);
}

void createNewFile(const std::filesystem::path& path, std::string_view bytes) {
  try {
    // O_EXCL makes the open fail if the path already exists, and durable adds an fsync before the
    // close.
    writeFile(path, O_EXCL, bytes, true, {});
  } catch (const FileError& error) {
    // Only a file this call created is removed; an existing entry is not.
    if (error.step() != FileStep::open) ::unlink(path.c_str());
    throw;
  }
}

OutputFile::OutputFile(const std::filesystem::path& path)
    : fd_(openDescriptor(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)), path_(path) {
  // No wording is passed, so the message comes from describe.
  if (!fd_.valid()) throw FileError(FileStep::open, errno, path_);
}

void OutputFile::write(std::string_view bytes) {
  if (const int error = writeAll(fd_.get(), bytes)) throw FileError(FileStep::write, error, path_);
}

// Sync and close errors are seen only through finish; without it, the destructor closes silently.
// The fsync must come before the close, while the descriptor is still held.
void OutputFile::finish() {
  if (::fsync(fd_.get()) != 0) throw FileError(FileStep::sync, errno, path_);
  if (const int error = fd_.close()) throw FileError(FileStep::close, error, path_);
}

// Renames the temporary file over the target, then fsyncs the target's directory so the rename
// survives a crash.
void publishFile(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    throw FileError(FileStep::rename, errno, target);
  }
  syncDirectoryOf(target, ReplaceWording{});
}

std::filesystem::path temporaryPathFor(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  // Appends to the whole name, for example data.json becomes data.json.tmp. It stays in the same
  // directory, so the rename stays within one file system.
  temporary += ".tmp";
  return temporary;
}

void replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                           const ReplaceWording& wording) {
  const std::filesystem::path temporary = temporaryPathFor(target);
  try {
    // Uses the temporary wording for open, write, sync and close failures; the move wording covers
    // only the rename and the directory sync.
    writeFile(temporary, O_TRUNC, bytes, true, wording.temporary);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      failMove(FileStep::rename, errno, target, wording);
    }
  } catch (const FileError&) {
    // The error number was saved when the exception was built, so this
    // cleanup cannot disturb it.
    ::unlink(temporary.c_str());
    // A failed directory sync after a successful rename is not caught here, so the target already
    // holds the new bytes when that error propagates.
    throw;
  }
  // After the move there is no temporary file left to remove.
  syncDirectoryOf(target, wording);
}

}  // namespace ravo::platform
