/*
 * Checks the local service file helpers against a fresh temporary directory for each test. The
 * tests cover binary round trips, overwrites, and the error messages, which name the failing path.
 * They also check that atomic replacement goes through a sibling ".tmp" file, which must be gone
 * after both success and failure.
 */
#include "service/service_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

using test_support::thrownMessage;

class ServiceFiles : public ::testing::Test {
 protected:
  const test_support::TempDir dir_{"ravo-service-files"};
};

TEST_F(ServiceFiles, WritesAndReadsBinaryBytes) {
  // The explicit length 6 keeps the embedded NUL, along with CR, LF and 0xFF, so no byte is lost
  // to text handling.
  const std::string bytes("a\0b\r\n\xFF", 6);
  writeServiceFile(dir_ / "f.bin", bytes);
  EXPECT_EQ(readServiceFile(dir_ / "f.bin"), bytes);
  // A shorter second write must truncate, leaving exactly "x" rather than a remnant of the older
  // six bytes.
  writeServiceFile(dir_ / "f.bin", "x");
  EXPECT_EQ(readServiceFile(dir_ / "f.bin"), "x");
}

TEST_F(ServiceFiles, FailuresNameThePath) {
  // The parent directory "no" does not exist, so both writing and reading fail.
  const fs::path missing = dir_ / "no" / "f.bin";
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { writeServiceFile(missing, "x"); }),
            "Cannot write local service file: " + missing.string());
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { readServiceFile(missing); }),
            "Cannot open local service artifact: " + missing.string());
  fs::create_directory(dir_ / "d");
  // A directory path must fail like a missing file, not read as empty.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { readServiceFile(dir_ / "d"); }),
            "Cannot open local service artifact: " + (dir_ / "d").string());
}

TEST_F(ServiceFiles, ReplacementSwapsContentAndLeavesNoTemporary) {
  const fs::path target = dir_ / "job_state.json";
  replaceFileAtomically(target, "one\n");
  replaceFileAtomically(target, "two\n");
  EXPECT_EQ(readServiceFile(target), "two\n");
  // The temporary is the target's full name with ".tmp" appended, not a replaced extension.
  EXPECT_FALSE(fs::exists(dir_ / "job_state.json.tmp"));
}

TEST_F(ServiceFiles, FailedMoveKeepsTheTargetAndRemovesTheTemporary) {
  // A non-empty directory cannot be replaced by a file.
  const fs::path target = dir_ / "job_state.json";
  fs::create_directories(target / "inside");
  EXPECT_EQ(
      thrownMessage<std::runtime_error>([&] { replaceFileAtomically(target, "new"); }),
      "Cannot atomically replace local service file '" + target.string() + "' (system error 21)");
  // The failed move must leave the existing target and its contents in place.
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_FALSE(fs::exists(dir_ / "job_state.json.tmp"));
}

TEST_F(ServiceFiles, FailedTemporaryWriteNamesTheTemporaryFile) {
  // With the parent missing, writing the temporary fails before any move, so the message names the
  // ".tmp" path.
  const fs::path target = dir_ / "missing" / "job_state.json";
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { replaceFileAtomically(target, "new"); }),
            "Cannot write local service file: " + target.string() + ".tmp");
}

}  // namespace
}  // namespace ravo
