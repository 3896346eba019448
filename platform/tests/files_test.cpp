#include "platform/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ravo-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

struct Failure {
  FileStep step;
  int error;
  fs::path path;
};

Failure failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const FileError& error) {
    return {error.step(), error.errorNumber(), error.path()};
  }
  ADD_FAILURE() << "no FileError";
  return {FileStep::open, 0, {}};
}

TEST_F(FilesTest, ReadsEveryByte) {
  std::string large(200000, 'x');
  for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>(i % 256);
  const std::string cases[] = {"", std::string("a\0b\r\n", 5), large};
  for (const std::string& bytes : cases) {
    put(dir_ / "f", bytes);
    EXPECT_EQ(readWholeFile(dir_ / "f"), bytes);
  }
}

TEST_F(FilesTest, ReadFailuresNameTheStep) {
  fs::create_directory(dir_ / "sub");
  const Failure missing = failureOf([&] { readWholeFile(dir_ / "absent"); });
  EXPECT_EQ(missing.step, FileStep::open);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(missing.path, dir_ / "absent");
  const Failure directory = failureOf([&] { readWholeFile(dir_ / "sub"); });
  EXPECT_EQ(directory.step, FileStep::open);
  EXPECT_EQ(directory.error, EISDIR);
  // Opens, then fails to read: offset 0 of a process's memory is unmapped.
  const Failure unreadable = failureOf([&] { readWholeFile("/proc/self/mem"); });
  EXPECT_EQ(unreadable.step, FileStep::read);
  EXPECT_EQ(unreadable.error, EIO);
}

TEST_F(FilesTest, WriteCreatesAndTruncates) {
  writeWholeFile(dir_ / "w", "a longer first content");
  EXPECT_EQ(get(dir_ / "w"), "a longer first content");
  writeWholeFile(dir_ / "w", std::string("\0z", 2));
  EXPECT_EQ(get(dir_ / "w"), std::string("\0z", 2));
  writeWholeFile(dir_ / "w", "");
  EXPECT_TRUE(fs::exists(dir_ / "w"));
  EXPECT_EQ(fs::file_size(dir_ / "w"), 0u);
}

TEST_F(FilesTest, WriteFailuresNameTheStep) {
  fs::create_directory(dir_ / "sub");
  const Failure noParent = failureOf([&] { writeWholeFile(dir_ / "none" / "w", "x"); });
  EXPECT_EQ(noParent.step, FileStep::open);
  EXPECT_EQ(noParent.error, ENOENT);
  const Failure directory = failureOf([&] { writeWholeFile(dir_ / "sub", "x"); });
  EXPECT_EQ(directory.step, FileStep::open);
  EXPECT_EQ(directory.error, EISDIR);
  // /dev/full accepts the open and refuses the bytes.
  if (fs::exists("/dev/full")) {
    const Failure full = failureOf([&] { writeWholeFile("/dev/full", "x"); });
    EXPECT_EQ(full.step, FileStep::write);
    EXPECT_EQ(full.error, ENOSPC);
  }
}

TEST_F(FilesTest, TemporaryPathAppendsToTheFullName) {
  EXPECT_EQ(temporaryPathFor("jobs/job-1/job_state.json"),
            fs::path("jobs/job-1/job_state.json.tmp"));
  EXPECT_EQ(temporaryPathFor("a.b"), fs::path("a.b.tmp"));
}

TEST_F(FilesTest, ReplaceSwapsContentAndLeavesNoTemporary) {
  const fs::path target = dir_ / "job_state.json";
  replaceFileAtomically(target, "first\n");
  EXPECT_EQ(get(target), "first\n");
  // A stale temporary from an earlier crash is simply overwritten.
  put(dir_ / "job_state.json.tmp", "stale and longer than the new content");
  replaceFileAtomically(target, "second\n");
  EXPECT_EQ(get(target), "second\n");
  EXPECT_FALSE(fs::exists(dir_ / "job_state.json.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, ReplaceInTheCurrentDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  replaceFileAtomically("plain.json", "{}\n");
  fs::current_path(previous);
  EXPECT_EQ(get(dir_ / "plain.json"), "{}\n");
  EXPECT_FALSE(fs::exists(dir_ / "plain.json.tmp"));
}

TEST_F(FilesTest, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
  // A non-empty directory cannot be replaced by a file.
  const fs::path target = dir_ / "state";
  fs::create_directory(target);
  put(target / "inside", "kept");
  const Failure failure = failureOf([&] { replaceFileAtomically(target, "new"); });
  EXPECT_EQ(failure.step, FileStep::rename);
  EXPECT_EQ(failure.error, EISDIR);
  EXPECT_EQ(failure.path, target);
  EXPECT_EQ(get(target / "inside"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "state.tmp"));
}

TEST_F(FilesTest, FailedTemporaryOpenKeepsTheTarget) {
  const fs::path target = dir_ / "state.json";
  put(target, "previous");
  // The temporary path is taken by a directory.
  fs::create_directory(dir_ / "state.json.tmp");
  const Failure taken = failureOf([&] { replaceFileAtomically(target, "new"); });
  EXPECT_EQ(taken.step, FileStep::open);
  EXPECT_EQ(taken.error, EISDIR);
  EXPECT_EQ(taken.path, dir_ / "state.json.tmp");
  EXPECT_EQ(get(target), "previous");

  const Failure noParent = failureOf([&] { replaceFileAtomically(dir_ / "none" / "s", "x"); });
  EXPECT_EQ(noParent.step, FileStep::open);
  EXPECT_EQ(noParent.error, ENOENT);
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(FilesTest, ErrorTextNamesStepAndPath) {
  try {
    readWholeFile(dir_ / "absent");
    FAIL() << "no error";
  } catch (const FileError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("open"), std::string::npos) << text;
    EXPECT_NE(text.find((dir_ / "absent").string()), std::string::npos) << text;
  }
}

// A caller's wording replaces the text only: the step, errno and path stay.
TEST_F(FilesTest, WordingReplacesTheTextAndKeepsTheFailure) {
  fs::create_directory(dir_ / "sub");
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
      {"no wording", [&] { readWholeFile(dir_ / "absent"); }, FileStep::open, ENOENT,
       dir_ / "absent", "open failed for " + (dir_ / "absent").string() + ": " + strerror(ENOENT)},
  };
  for (const Row& row : rows) {
    try {
      row.call();
      ADD_FAILURE() << row.name << ": nothing thrown";
    } catch (const FileError& error) {
      EXPECT_EQ(error.step(), row.step) << row.name;
      EXPECT_EQ(error.errorNumber(), row.error) << row.name;
      EXPECT_EQ(error.path(), row.path) << row.name;
      EXPECT_EQ(std::string(error.what()), row.text) << row.name;
    }
  }
}

TEST_F(FilesTest, AppendCreatesThenAddsAtTheEnd) {
  const fs::path path = dir_ / "metrics.jsonl";
  appendToFile(path, "{\"a\":1}\n");
  EXPECT_EQ(get(path), "{\"a\":1}\n");
  appendToFile(path, std::string("\0b\n", 3));
  appendToFile(path, "");
  EXPECT_EQ(get(path), std::string("{\"a\":1}\n\0b\n", 11));
}

TEST_F(FilesTest, InputFileReadsInPiecesUpToTheEnd) {
  std::string bytes(10000, 'x');
  for (std::size_t i = 0; i < bytes.size(); i += 3) bytes[i] = static_cast<char>(i % 251);
  put(dir_ / "f", bytes);
  InputFile input(dir_ / "f");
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
  EXPECT_EQ(pieces, 3u);
  EXPECT_EQ(input.readSome(piece, sizeof piece), 0u);
}

}  // namespace
}  // namespace ravo::platform
