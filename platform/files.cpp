#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ravo::platform {
namespace {

std::string describe(FileStep step, int error_number, const std::filesystem::path& path) {
  std::string text(fileStepName(step));
  text.append(" failed for ").append(path.string()).append(": ");
  text.append(std::strerror(error_number));
  return text;
}

// Owns one descriptor; the destructor closes without looking at the result,
// so paths that care about the close call release() instead.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int take() { return std::exchange(fd_, -1); }
  // Closes now; returns 0 or the errno of the close.
  int release() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Returns 0 or the errno of the failing write.
int writeAll(int fd, std::string_view bytes) {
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

Descriptor openForWriting(const std::filesystem::path& path) {
  Descriptor fd(openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!fd.valid()) throw FileError(FileStep::open, errno, path);
  return fd;
}

// The bytes, then (when durable) fsync, then a checked close.
void writeAndClose(Descriptor& fd, const std::filesystem::path& path, std::string_view bytes,
                   bool durable) {
  if (const int error = writeAll(fd.get(), bytes)) throw FileError(FileStep::write, error, path);
  if (durable && ::fsync(fd.get()) != 0) throw FileError(FileStep::sync, errno, path);
  if (const int error = fd.release()) throw FileError(FileStep::close, error, path);
}

void syncDirectoryOf(const std::filesystem::path& target) {
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  Descriptor fd(openRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY));
  if (!fd.valid()) throw FileError(FileStep::sync_directory, errno, target);
  if (::fsync(fd.get()) != 0) throw FileError(FileStep::sync_directory, errno, target);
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
  throw std::logic_error("Unknown FileStep value");
}

FileError::FileError(FileStep step, int error_number, const std::filesystem::path& path)
    : std::runtime_error(describe(step, error_number, path)),
      step_(step),
      error_number_(error_number),
      path_(path) {}

std::string readWholeFile(const std::filesystem::path& path) {
  Descriptor fd(openRetrying(path.c_str(), O_RDONLY));
  if (!fd.valid()) throw FileError(FileStep::open, errno, path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw FileError(FileStep::open, errno, path);
  if (S_ISDIR(status.st_mode)) throw FileError(FileStep::open, EISDIR, path);

  std::string bytes;
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(status.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileError(FileStep::read, errno, path);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

void writeWholeFile(const std::filesystem::path& path, std::string_view bytes) {
  Descriptor fd = openForWriting(path);
  writeAndClose(fd, path, bytes, false);
}

void createNewFile(const std::filesystem::path& path, std::string_view bytes) {
  Descriptor fd(openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  if (!fd.valid()) throw FileError(FileStep::open, errno, path);
  try {
    writeAndClose(fd, path, bytes, true);
  } catch (const FileError&) {
    ::unlink(path.c_str());
    throw;
  }
}

std::filesystem::path temporaryPathFor(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  return temporary;
}

void replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temporary = temporaryPathFor(target);
  try {
    Descriptor fd = openForWriting(temporary);
    writeAndClose(fd, temporary, bytes, true);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      throw FileError(FileStep::rename, errno, target);
    }
  } catch (const FileError&) {
    // The error number was saved when the exception was built, so this
    // cleanup cannot disturb it.
    ::unlink(temporary.c_str());
    throw;
  }
  // After the move there is no temporary file left to remove.
  syncDirectoryOf(target);
}

InputFile::InputFile(const std::filesystem::path& path) : path_(path) {
  Descriptor fd(openRetrying(path.c_str(), O_RDONLY));
  if (!fd.valid()) throw FileError(FileStep::open, errno, path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw FileError(FileStep::open, errno, path);
  if (S_ISDIR(status.st_mode)) throw FileError(FileStep::open, EISDIR, path);
  fd_ = fd.take();
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::readSome(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw FileError(FileStep::read, errno, path_);
  }
}

OutputFile::OutputFile(const std::filesystem::path& path)
    : fd_(openForWriting(path).take()), path_(path) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write(std::string_view bytes) {
  if (const int error = writeAll(fd_, bytes)) throw FileError(FileStep::write, error, path_);
}

void OutputFile::finish() {
  Descriptor fd(std::exchange(fd_, -1));
  if (::fsync(fd.get()) != 0) throw FileError(FileStep::sync, errno, path_);
  if (const int error = fd.release()) throw FileError(FileStep::close, error, path_);
}

void publishFile(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    throw FileError(FileStep::rename, errno, target);
  }
  syncDirectoryOf(target);
}

}  // namespace ravo::platform
