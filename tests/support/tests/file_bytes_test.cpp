/*
 * Checks the whole-file helpers in a fresh temporary directory for each test: bytes go in and come
 * back unchanged, missing parent directories are created, a second write replaces the first, and
 * failures are thrown as runtime_error naming the path, never read back as empty content.
 */
#include "tests/support/file_bytes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo::test_support {
namespace {

namespace fs = std::filesystem;

TEST(FileBytes, WritesAndReadsEveryByteIntoNewParents) {
  const TempDir dir;
  // The explicit length 6 is needed, since a string built from the bare literal would stop at the
  // embedded NUL and hold only "a".
  const std::string bytes("a\0b\r\n\xFF", 6);
  writeFileBytes(dir / "new" / "parent" / "f.bin", bytes);
  EXPECT_EQ(readFileBytes(dir / "new" / "parent" / "f.bin"), bytes);
  // A shorter second write leaves exactly "x", showing that the truncating open drops all six
  // earlier bytes.
  writeFileBytes(dir / "new" / "parent" / "f.bin", "x");
  EXPECT_EQ(readFileBytes(dir / "new" / "parent" / "f.bin"), "x");
}

TEST(FileBytes, FailuresAreThrownNotReadAsEmpty) {
  const TempDir dir;
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { readFileBytes(dir / "absent"); }),
            "test cannot open " + (dir / "absent").string());
  fs::create_directory(dir / "folder");
  // A directory cannot be opened as an output file, so the failure surfaces when the stream is
  // checked after close.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { writeFileBytes(dir / "folder", "x"); }),
            "test cannot write " + (dir / "folder").string());
}

TEST(FileBytes, DirectoryBytesListsEveryEntryBelowByRelativePath) {
  const TempDir dir;
  writeFileBytes(dir / "a.txt", "one");
  writeFileBytes(dir / "sub" / "b.bin", std::string("\0", 1));
  fs::create_directories(dir / "empty");
  // Directories, the empty one included, are entries of their own, and the nested file is keyed by
  // its path relative to dir.
  const std::map<std::string, std::string> expected = {{"a.txt", "one"},
                                                       {"empty", "<directory>"},
                                                       {"sub", "<directory>"},
                                                       {"sub/b.bin", std::string("\0", 1)}};
  EXPECT_EQ(directoryBytes(dir.path()), expected);
  writeFileBytes(dir / "sub" / "b.bin", "changed");
  // Changing one file's bytes, with no entry added or removed, must still make the maps differ.
  EXPECT_NE(directoryBytes(dir.path()), expected);
}

}  // namespace
}  // namespace ravo::test_support
