/*
 * Checks TempDir as a test sees it: each instance names a distinct, empty directory directly under
 * the canonical system temp directory, with a name that starts with the given prefix and a dash.
 * operator/ joins paths like path() does, and leaving the scope removes the directory even when it
 * holds nested files. A creation the file system refuses is thrown with the name that was tried.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/file_bytes.h"
#include "tests/support/thrown.h"

namespace ravo::test_support {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsAFreshCanonicalDirectoryRemovedWithItsContent) {
  fs::path kept;
  {
    const TempDir first("ravo-support");
    const TempDir second("ravo-support");
    // The path is copied out of the scope so its removal can be checked after both destructors
    // have run.
    kept = first.path();
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(fs::is_directory(first.path()));
    EXPECT_TRUE(fs::is_empty(first.path()));
    EXPECT_EQ(first.path(), fs::canonical(first.path()));
    EXPECT_EQ(first.path().parent_path(), fs::canonical(fs::temp_directory_path()));
    EXPECT_EQ(first.path().filename().string().rfind("ravo-support-", 0), 0u);
    EXPECT_EQ(first / "a" / "b", first.path() / "a" / "b");

    fs::create_directories(first / "nested" / "deeper");
    writeFileBytes(first / "nested" / "deeper" / "file", "x");
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, AFailedCreationIsReported) {
  // One name component longer than any file system allows.
  const std::string prefix(300, 'p');
  const std::string message =
      thrownMessage<std::runtime_error>([&] { const TempDir refused(prefix); });
  // mkdtemp has filled in the six letters of the name it tried.
  const std::string tried =
      "mkdtemp failed: " + (fs::temp_directory_path() / prefix).string() + "-";
  EXPECT_EQ(message.substr(0, tried.size()), tried);
  EXPECT_EQ(message.size(), tried.size() + 6) << message;
}

}  // namespace
}  // namespace ravo::test_support
