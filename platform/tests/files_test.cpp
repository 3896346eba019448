/*
 * Checks the file helpers against real files in a fresh temporary directory: whole-file reads and
 * writes, exclusive creation, streamed input and output, appending, publishing by rename, and
 * atomic replacement through a ".tmp" sibling. Each failure is caught as FileError and flattened
 * into a Failure holding the step, errno, path and message, so a test can compare all four.
 * Devices such as /dev/full, /dev/zero and /proc/self/mem produce errors that ordinary files
 * cannot. Two row tables check how a caller's FileWording and a RegularFileOnly rule change those
 * failures.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;

using test_support::readFileBytes;
using test_support::writeFileBytes;

// Each test gets its own TempDir. dir_ must be declared after temp_, because members are
// initialised in declaration order and dir_ reads temp_.
class FilesTest : public ::testing::Test {
 protected:
  const test_support::TempDir temp_{"ravo-files"};
  const fs::path dir_ = temp_.path();
};

// A plain copy of a FileError's parts, so the values outlive the handler that saw the exception.
struct Failure {
  FileStep step;
  int error;
  fs::path path;
  std::string text;
};

Failure fileErrorOf(const std::function<void()>& call) {
  // Stays at open, 0 and empty path and text unless the handler runs, because only the handler
  // assigns to failure.
  Failure failure{FileStep::open, 0, {}, {}};
  test_support::inspectThrown<FileError>(call, [&failure](const FileError& error) {
    failure = {error.step(), error.errorNumber(), error.path(), error.what()};
  });
  return failure;
}

TEST_F(FilesTest, ReadsEveryByte) {
  std::string large(200000, 'x');
  // Every seventh byte becomes i % 256, so the content holds zero and high bytes, not only 'x'.
  // For example, i = 266 gives byte 10.
  for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>(i % 256);
  // The length 5 is given so the embedded NUL is kept. Together the cases cover an empty file, NUL
  // and CRLF bytes, and a 200000-byte file.
  const std::string cases[] = {"", std::string("a\0b\r\n", 5), large};
  for (const std::string& bytes : cases) {
    writeFileBytes(dir_ / "f", bytes);
    EXPECT_EQ(readWholeFile(dir_ / "f"), bytes);
  }
}

TEST_F(FilesTest, ReadFailuresNameTheStep) {
  fs::create_directory(dir_ / "sub");
  const Failure missing = fileErrorOf([&] { readWholeFile(dir_ / "absent"); });
  EXPECT_EQ(missing.step, FileStep::open);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(missing.path, dir_ / "absent");
  const Failure directory = fileErrorOf([&] { readWholeFile(dir_ / "sub"); });
  EXPECT_EQ(directory.step, FileStep::open);
  EXPECT_EQ(directory.error, EISDIR);
  // Opens, then fails to read: offset 0 of a process's memory is unmapped.
  const Failure unreadable = fileErrorOf([&] { readWholeFile("/proc/self/mem"); });
  EXPECT_EQ(unreadable.step, FileStep::read);
  EXPECT_EQ(unreadable.error, EIO);
}

TEST_F(FilesTest, WriteCreatesAndTruncates) {
  // The second content is shorter, so a leftover tail from the first write would show if the file
  // were not truncated.
  writeWholeFile(dir_ / "w", "a longer first content");
  EXPECT_EQ(readFileBytes(dir_ / "w"), "a longer first content");
  writeWholeFile(dir_ / "w", std::string("\0z", 2));
  EXPECT_EQ(readFileBytes(dir_ / "w"), std::string("\0z", 2));
  // An empty write still leaves the file in place, at size 0.
  writeWholeFile(dir_ / "w", "");
  EXPECT_TRUE(fs::exists(dir_ / "w"));
  EXPECT_EQ(fs::file_size(dir_ / "w"), 0u);
}

TEST_F(FilesTest, WriteFailuresNameTheStep) {
  fs::create_directory(dir_ / "sub");
  // A missing parent directory fails at the open step with ENOENT.
  const Failure noParent = fileErrorOf([&] { writeWholeFile(dir_ / "none" / "w", "x"); });
  EXPECT_EQ(noParent.step, FileStep::open);
  EXPECT_EQ(noParent.error, ENOENT);
  const Failure directory = fileErrorOf([&] { writeWholeFile(dir_ / "sub", "x"); });
  EXPECT_EQ(directory.step, FileStep::open);
  EXPECT_EQ(directory.error, EISDIR);
  // /dev/full accepts the open and refuses the bytes.
  if (fs::exists("/dev/full")) {
    const Failure full = fileErrorOf([&] { writeWholeFile("/dev/full", "x"); });
    EXPECT_EQ(full.step, FileStep::write);
    EXPECT_EQ(full.error, ENOSPC);
  }
}

TEST_F(FilesTest, CreateNewWritesOnlyWhereNothingExists) {
  createNewFile(dir_ / "once", "first");
  EXPECT_EQ(readFileBytes(dir_ / "once"), "first");
  createNewFile(dir_ / "empty", "");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "empty"));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);

  // The second create of the same name fails with EEXIST, and the first content stays.
  const Failure again = fileErrorOf([&] { createNewFile(dir_ / "once", "second"); });
  EXPECT_EQ(again.step, FileStep::open);
  EXPECT_EQ(again.error, EEXIST);
  EXPECT_EQ(readFileBytes(dir_ / "once"), "first");
  fs::create_directory(dir_ / "sub");
  // An existing directory counts as taken too, while a missing parent gives ENOENT.
  EXPECT_EQ(fileErrorOf([&] { createNewFile(dir_ / "sub", "x"); }).error, EEXIST);
  EXPECT_EQ(fileErrorOf([&] { createNewFile(dir_ / "none" / "f", "x"); }).error, ENOENT);
}

TEST_F(FilesTest, StreamedPiecesRoundTrip) {
  std::string large(200000, 'x');
  for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>(i % 256);
  {
    OutputFile out(dir_ / "s");
    // Writes in pieces of 70000 bytes, 70000 and 60000, because substr clips the last piece at the
    // end of the string.
    for (std::size_t at = 0; at < large.size(); at += 70000) out.write(large.substr(at, 70000));
    // finish runs before the scope ends, and the file is read only after that scope.
    out.finish();
  }
  EXPECT_EQ(readFileBytes(dir_ / "s"), large);
  InputFile in(dir_ / "s");
  std::string back;
  char buffer[4096];
  while (const std::size_t got = in.readSome(buffer, sizeof buffer)) back.append(buffer, got);
  EXPECT_EQ(back, large);
  EXPECT_EQ(in.readSome(buffer, sizeof buffer), 0u);
}

TEST_F(FilesTest, StreamedFailuresNameTheStep) {
  fs::create_directory(dir_ / "sub");
  // InputFile reports an open failure from its constructor, before any read.
  EXPECT_EQ(fileErrorOf([&] { InputFile in(dir_ / "absent"); }).error, ENOENT);
  EXPECT_EQ(fileErrorOf([&] { InputFile in(dir_ / "sub"); }).error, EISDIR);
  const Failure directory = fileErrorOf([&] { OutputFile out(dir_ / "sub"); });
  EXPECT_EQ(directory.step, FileStep::open);
  EXPECT_EQ(directory.error, EISDIR);
  if (fs::exists("/dev/full")) {
    // Opening /dev/full for output succeeds. Only the write fails, and the error carries the path
    // the OutputFile was given.
    OutputFile full("/dev/full");
    const Failure refused = fileErrorOf([&] { full.write("x"); });
    EXPECT_EQ(refused.step, FileStep::write);
    EXPECT_EQ(refused.error, ENOSPC);
    EXPECT_EQ(refused.path, "/dev/full");
  }
}

TEST_F(FilesTest, PublishMovesOverTheTarget) {
  writeFileBytes(dir_ / "t.tmp", "new");
  writeFileBytes(dir_ / "t", "old");
  // publishFile moves the temporary over the target: the target takes the new bytes and the source
  // name is gone.
  publishFile(dir_ / "t.tmp", dir_ / "t");
  EXPECT_EQ(readFileBytes(dir_ / "t"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "t.tmp"));

  // A directory with content cannot be replaced by a file.
  fs::create_directories(dir_ / "d" / "inner");
  writeFileBytes(dir_ / "d.tmp", "x");
  const Failure refused = fileErrorOf([&] { publishFile(dir_ / "d.tmp", dir_ / "d"); });
  EXPECT_EQ(refused.step, FileStep::rename);
  EXPECT_EQ(refused.error, EISDIR);
  // The error names the target, not the source, and the source file is left untouched.
  EXPECT_EQ(refused.path, dir_ / "d");
  EXPECT_EQ(readFileBytes(dir_ / "d.tmp"), "x");
}

TEST_F(FilesTest, TemporaryPathAppendsToTheFullName) {
  // ".tmp" is appended to the full name, extension included, never replacing it: "a.b" becomes
  // "a.b.tmp".
  EXPECT_EQ(temporaryPathFor("jobs/job-1/job_state.json"),
            fs::path("jobs/job-1/job_state.json.tmp"));
  EXPECT_EQ(temporaryPathFor("a.b"), fs::path("a.b.tmp"));
}

TEST_F(FilesTest, ReplaceSwapsContentAndLeavesNoTemporary) {
  const fs::path target = dir_ / "job_state.json";
  replaceFileAtomically(target, "first\n");
  EXPECT_EQ(readFileBytes(target), "first\n");
  // A stale temporary from an earlier crash is simply overwritten.
  writeFileBytes(dir_ / "job_state.json.tmp", "stale and longer than the new content");
  replaceFileAtomically(target, "second\n");
  EXPECT_EQ(readFileBytes(target), "second\n");
  EXPECT_FALSE(fs::exists(dir_ / "job_state.json.tmp"));
  // A directory entry count of 1 means only the target remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, ReplaceInTheCurrentDirectory) {
  // The working directory is saved and restored. A bare file name puts its temporary,
  // "plain.json.tmp", in the current directory.
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  replaceFileAtomically("plain.json", "{}\n");
  fs::current_path(previous);
  EXPECT_EQ(readFileBytes(dir_ / "plain.json"), "{}\n");
  EXPECT_FALSE(fs::exists(dir_ / "plain.json.tmp"));
}

TEST_F(FilesTest, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
  // A non-empty directory cannot be replaced by a file.
  const fs::path target = dir_ / "state";
  fs::create_directory(target);
  writeFileBytes(target / "inside", "kept");
  const Failure failure = fileErrorOf([&] { replaceFileAtomically(target, "new"); });
  EXPECT_EQ(failure.step, FileStep::rename);
  EXPECT_EQ(failure.error, EISDIR);
  // The rename failure names the target path. Afterwards the directory keeps its content and the
  // temporary is removed.
  EXPECT_EQ(failure.path, target);
  EXPECT_EQ(readFileBytes(target / "inside"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "state.tmp"));
}

TEST_F(FilesTest, FailedTemporaryOpenKeepsTheTarget) {
  const fs::path target = dir_ / "state.json";
  writeFileBytes(target, "previous");
  // The temporary path is taken by a directory.
  fs::create_directory(dir_ / "state.json.tmp");
  const Failure taken = fileErrorOf([&] { replaceFileAtomically(target, "new"); });
  EXPECT_EQ(taken.step, FileStep::open);
  EXPECT_EQ(taken.error, EISDIR);
  // The error names the temporary path rather than the target, because opening the temporary is
  // the step that failed.
  EXPECT_EQ(taken.path, dir_ / "state.json.tmp");
  EXPECT_EQ(readFileBytes(target), "previous");

  const Failure noParent = fileErrorOf([&] { replaceFileAtomically(dir_ / "none" / "s", "x"); });
  EXPECT_EQ(noParent.step, FileStep::open);
  EXPECT_EQ(noParent.error, ENOENT);
  // A failed replacement into a missing directory creates nothing.
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(FilesTest, ErrorTextNamesStepAndPath) {
  const std::string text =
      test_support::thrownMessage<FileError>([&] { readWholeFile(dir_ / "absent"); });
  // Checks only that the step name and the path appear in the message, not its exact wording.
  EXPECT_NE(text.find("open"), std::string::npos) << text;
  EXPECT_NE(text.find((dir_ / "absent").string()), std::string::npos) << text;
}

// A caller's wording replaces the text only: the step, errno and path stay.
TEST_F(FilesTest, WordingReplacesTheTextAndKeepsTheFailure) {
  fs::create_directory(dir_ / "sub");
  fs::create_directory(dir_ / "taken.tmp");
  writeFileBytes(dir_ / "full" / "inside", "kept");
  // The first string replaces the message of open failures and the second the message of later
  // steps, such as read and write, as the rows show.
  const FileWording wording{"cannot open it", "failed on it"};
  struct Row {
    const char* name;
    std::function<void()> call;
    FileStep step;
    int error;
    fs::path path;
    std::string text;
  };
  const Row rows[] = {
      {"read missing", [&] { readWholeFile(dir_ / "absent", wording); }, FileStep::open, ENOENT,
       dir_ / "absent", "cannot open it"},
      {"read unreadable", [&] { readWholeFile("/proc/self/mem", wording); }, FileStep::read, EIO,
       "/proc/self/mem", "failed on it"},
      {"stream a directory", [&] { InputFile(dir_ / "sub", wording); }, FileStep::open, EISDIR,
       dir_ / "sub", "cannot open it"},
      {"write without parent", [&] { writeWholeFile(dir_ / "none" / "w", "x", wording); },
       FileStep::open, ENOENT, dir_ / "none" / "w", "cannot open it"},
      {"write a full device", [&] { writeWholeFile("/dev/full", "x", wording); }, FileStep::write,
       ENOSPC, "/dev/full", "failed on it"},
      {"append to a directory", [&] { appendToFile(dir_ / "sub", "x", wording); }, FileStep::open,
       EISDIR, dir_ / "sub", "cannot open it"},
      {"append to a full device", [&] { appendToFile("/dev/full", "x", wording); }, FileStep::write,
       ENOSPC, "/dev/full", "failed on it"},
      {"replace over a taken temporary",
       [&] {
         // The third string is the rename wording. Row 717 shows that a rename message gains "
         // (system error N)" with the decimal errno, while open, read and write wordings stand
         // alone.
         replaceFileAtomically(dir_ / "taken", "x", {wording, "moving it"});
       },
       FileStep::open, EISDIR, dir_ / "taken.tmp", "cannot open it"},
      {"replace a directory",
       [&] {
         replaceFileAtomically(dir_ / "full", "x", {wording, "moving it"});
       },
       FileStep::rename, EISDIR, dir_ / "full",
       "moving it (system error " + std::to_string(EISDIR) + ")"},
      {"no wording", [&] { readWholeFile(dir_ / "absent"); }, FileStep::open, ENOENT,
       dir_ / "absent", "open failed for " + (dir_ / "absent").string() + ": " + strerror(ENOENT)},
  };
  // SCOPED_TRACE puts the row's name into any failure reported inside the loop.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Failure failure = fileErrorOf(row.call);
    EXPECT_EQ(failure.step, row.step);
    EXPECT_EQ(failure.error, row.error);
    EXPECT_EQ(failure.path, row.path);
    EXPECT_EQ(failure.text, row.text);
  }
}

// Another program's file may be anything: none of these may hold the reader
// (a blocking open of the FIFO would wait for a writer for good, /dev/zero
// never ends), and none is read past the limit.
TEST_F(FilesTest, RegularFileOnlyRefusesWhatIsNotAFileOrTooLong) {
  // The rule allows at most 10 bytes and gives its own texts for a path that is not a regular file
  // and for a file that is too long.
  const RegularFileOnly rule{10, "not a file", "too long"};
  const FileWording wording{"cannot open it", "failed on it"};
  writeFileBytes(dir_ / "ten", "0123456789");
  writeFileBytes(dir_ / "eleven", "0123456789A");
  writeFileBytes(dir_ / "empty", "");
  fs::create_symlink(dir_ / "ten", dir_ / "link-to-ten");
  fs::create_directory(dir_ / "sub");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // A FIFO that has a writer opens without waiting even when blocking: the
  // refusal must come from what it is, not from how it opens.
  ASSERT_EQ(::mkfifo((dir_ / "fifo-with-writer").c_str(), 0600), 0);
  // Opened read-write so the FIFO already has a writer, itself, and this open does not wait for
  // one.
  const Descriptor writer = openDescriptor((dir_ / "fifo-with-writer").c_str(), O_RDWR);
  ASSERT_TRUE(writer.valid());

  struct Row {
    const char* name;
    fs::path path;
    std::string bytes;  // when read
    FileStep step;      // when refused
    int error;
    std::string text;
  };
  const Row rows[] = {
      {"at the limit", dir_ / "ten", "0123456789", FileStep::open, 0, ""},
      {"empty", dir_ / "empty", "", FileStep::open, 0, ""},
      {"link to a file", dir_ / "link-to-ten", "0123456789", FileStep::open, 0, ""},
      {"one byte over", dir_ / "eleven", "", FileStep::open, EFBIG, "too long"},
      {"FIFO", dir_ / "fifo", "", FileStep::open, EINVAL, "not a file"},
      {"FIFO with a writer", dir_ / "fifo-with-writer", "", FileStep::open, EINVAL, "not a file"},
      {"endless device", "/dev/zero", "", FileStep::open, EINVAL, "not a file"},
      {"directory", dir_ / "sub", "", FileStep::open, EISDIR, "cannot open it"},
      {"missing", dir_ / "absent", "", FileStep::open, ENOENT, "cannot open it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Error 0 marks a row that must read successfully; its bytes are compared instead of a
    // failure.
    if (row.error == 0) {
      EXPECT_EQ(readWholeFile(row.path, wording, rule), row.bytes);
      continue;
    }
    const Failure failure = fileErrorOf([&] { readWholeFile(row.path, wording, rule); });
    EXPECT_EQ(failure.step, row.step);
    EXPECT_EQ(failure.error, row.error);
    EXPECT_EQ(failure.path, row.path);
    EXPECT_EQ(failure.text, row.text);
  }
}

TEST_F(FilesTest, RegularFileOnlyStopsAFileThatGrowsPastTheLimit) {
  const fs::path path = dir_ / "growing";
  writeFileBytes(path, "0123456789");
  // At construction the file holds ten bytes, within the limit, so the rule must catch the growth
  // during reading.
  InputFile input(path, {}, RegularFileOnly{10, "not a file", "too long"});
  appendToFile(path, std::string(100000, 'x'));
  // Filled with '#' so that the bytes the reads wrote can be told apart from untouched ones.
  std::string buffer(65536, '#');
  const Failure failure = fileErrorOf([&] {
    while (input.readSome(buffer.data(), buffer.size()) > 0) {
    }
  });
  EXPECT_EQ(failure.step, FileStep::read);
  EXPECT_EQ(failure.error, EFBIG);
  // "0123456789x#" means the buffer holds the ten allowed bytes, one 'x' past them, and an
  // untouched '#' after that.
  EXPECT_EQ(failure.text, "too long");
  // No read went further than one byte past the limit.
  EXPECT_EQ(buffer.substr(0, 12), "0123456789x#");
}

TEST_F(FilesTest, AppendCreatesThenAddsAtTheEnd) {
  const fs::path path = dir_ / "metrics.jsonl";
  // The first append creates the file.
  appendToFile(path, "{\"a\":1}\n");
  EXPECT_EQ(readFileBytes(path), "{\"a\":1}\n");
  // Adds 3 bytes, a NUL among them, and the empty append changes nothing, giving 8 + 3 = 11 bytes
  // in all.
  appendToFile(path, std::string("\0b\n", 3));
  appendToFile(path, "");
  EXPECT_EQ(readFileBytes(path), std::string("{\"a\":1}\n\0b\n", 11));
}

TEST_F(FilesTest, InputFileReadsInPiecesUpToTheEnd) {
  std::string bytes(10000, 'x');
  for (std::size_t i = 0; i < bytes.size(); i += 3) bytes[i] = static_cast<char>(i % 251);
  writeFileBytes(dir_ / "f", bytes);
  InputFile input(dir_ / "f");
  // For a plain file the size hint equals the file's length.
  EXPECT_EQ(input.sizeHint(), bytes.size());
  std::string read;
  char piece[4096];
  std::size_t pieces = 0;
  while (const std::size_t got = input.readSome(piece, sizeof piece)) {
    EXPECT_LE(got, sizeof piece);
    read.append(piece, got);
    ++pieces;
  }
  EXPECT_EQ(read, bytes);
  // 10000 bytes in 4096-byte pieces come as 4096, 4096 and 1808, which is 3 pieces.
  EXPECT_EQ(pieces, 3u);
  EXPECT_EQ(input.readSome(piece, sizeof piece), 0u);
}

}  // namespace
}  // namespace ravo::platform
