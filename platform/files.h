#pragma once
// Whole-file reads and writes, appends, streamed reads and writes, files
// created only where nothing exists, and atomic replacement on POSIX.
//
// Every failure is a FileError that records which step failed and the errno
// value saved right after the failing call, so that callers can word their
// own message (and name the number) without parsing text. The functions keep
// no state and may run on any thread; two writers of the same path at once
// are not coordinated.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/descriptor.h"

namespace ravo::platform {

enum class FileStep {
  open,            // opening the file (a directory where a file is expected included)
  read,            // reading its bytes
  write,           // writing its bytes
  sync,            // flushing the file to storage
  close,           // closing it (a deferred write error shows here)
  rename,          // moving the temporary file over the target
  sync_directory,  // flushing the parent directory after the move
};

std::string_view fileStepName(FileStep step);

class FileError : public std::runtime_error {
 public:
  // An empty text describes the step, the path and the errno.
  FileError(FileStep step, int error_number, const std::filesystem::path& path,
            const std::string& text = {});

  FileStep step() const noexcept { return step_; }
  int errorNumber() const noexcept { return error_number_; }
  // The file the failing step worked on: for a replacement, the temporary
  // file for open/write/sync/close, the target for rename/sync_directory.
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  FileStep step_;
  int error_number_;
  std::filesystem::path path_;
};

// A caller's own texts for the failures of one file: `cannot_open` when the
// file cannot be opened (or created), `failed` for every later step. The
// thrown FileError keeps its step, errno and path; only its text is the
// caller's. Empty texts keep FileError's own description.
struct FileWording {
  std::string cannot_open;
  std::string failed;
};

// What a reader requires of a file that another program put at the path,
// where anything may stand: the file is opened without blocking, so a FIFO
// or a device there cannot hold the caller; it must be a regular file
// (symbolic links followed) of at most max_bytes, both when it is opened and
// while it is read, so a file that grows meanwhile costs at most
// max_bytes + 1 bytes of reading. Refusals are FileError in the caller's
// words: `not_regular` at FileStep::open with EINVAL, `too_large` at
// FileStep::open or FileStep::read with EFBIG. Empty texts keep FileError's
// own description.
struct RegularFileOnly {
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  std::string not_regular;
  std::string too_large;
};

// Every byte of the file. A directory fails at FileStep::open with EISDIR,
// as it would where directories cannot be opened as files.
std::string readWholeFile(const std::filesystem::path& path, const FileWording& wording = {});
// The same for a file that must satisfy `rule`.
std::string readWholeFile(const std::filesystem::path& path, const FileWording& wording,
                          const RegularFileOnly& rule);

// Creates or truncates the file and writes the bytes; the close is checked.
void writeWholeFile(const std::filesystem::path& path, std::string_view bytes,
                    const FileWording& wording = {});

// Creates the file if needed and writes the bytes at its end (O_APPEND);
// the close is checked. Nothing is flushed to storage.
void appendToFile(const std::filesystem::path& path, std::string_view bytes,
                  const FileWording& wording = {});

// A file opened for reading and read front to back in pieces of the caller's
// size, for files that need not fit in memory. Owns its descriptor.
class InputFile {
 public:
  // FileError at FileStep::open, a directory included (EISDIR).
  explicit InputFile(const std::filesystem::path& path, FileWording wording = {});
  // A file that must satisfy `rule`, which holds for every later read too.
  InputFile(const std::filesystem::path& path, FileWording wording, RegularFileOnly rule);

  // Up to `size` (> 0) bytes into buffer; 0 only at the end of the file.
  // FileError at FileStep::read (the rule's `too_large` included).
  std::size_t readSome(char* buffer, std::size_t size);

  // The file's size when it was opened, for a regular file; else 0. A hint
  // for reserving memory, not a promise.
  std::size_t sizeHint() const noexcept { return size_hint_; }

  // Moves the read position to `bytes` before the file's end as it is now
  // (to its start when the file is shorter), so that a caller reads only the
  // tail of a file of any size. FileError at FileStep::read.
  void seekToLast(std::size_t bytes);

 private:
  InputFile(const std::filesystem::path& path, FileWording wording,
            std::optional<RegularFileOnly> rule);

  Descriptor fd_;
  std::filesystem::path path_;
  FileWording wording_;
  std::optional<RegularFileOnly> rule_;
  // Bytes read so far, against the rule's max_bytes.
  std::uint64_t read_ = 0;
  std::size_t size_hint_ = 0;
};

// Creates the file only when nothing exists at the path (FileStep::open with
// EEXIST otherwise, the existing entry untouched), writes the bytes, flushes
// and closes it. A failure after the creation removes the new file (errors
// ignored), so a failed call never leaves a partial file behind.
void createNewFile(const std::filesystem::path& path, std::string_view bytes);

// A file created (or truncated) and written front to back in pieces, for
// output that need not fit in memory. Owns its descriptor; destroying it
// unfinished closes it without flushing and leaves the file as written.
class OutputFile {
 public:
  // FileError at FileStep::open.
  explicit OutputFile(const std::filesystem::path& path);

  // FileError at FileStep::write.
  void write(std::string_view bytes);
  // Flushes the file to storage and closes it, checking both: FileError at
  // FileStep::sync or FileStep::close. Call once, after the last write.
  void finish();

 private:
  Descriptor fd_;
  std::filesystem::path path_;
};

// Moves a finished temporary file over the target and flushes the target's
// directory: FileError at FileStep::rename (the temporary file left where it
// is) or FileStep::sync_directory (the move already done).
void publishFile(const std::filesystem::path& temporary, const std::filesystem::path& target);

// The path with ".tmp" appended to its full name.
std::filesystem::path temporaryPathFor(const std::filesystem::path& target);

// A caller's own texts for an atomic replacement: `temporary` for the steps
// on the temporary file (open, then write, sync and close), and `move` for
// the rename and the directory flush, which gets " (system error <errno>)"
// appended. An empty `move` keeps FileError's own description.
struct ReplaceWording {
  FileWording temporary;
  std::string move;
};

// Writes temporaryPathFor(target), flushes and closes it, renames it over
// target and flushes target's directory. On a failure before the rename the
// temporary file is removed (errors ignored) and the target is untouched.
void replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                           const ReplaceWording& wording = {});

}  // namespace ravo::platform
