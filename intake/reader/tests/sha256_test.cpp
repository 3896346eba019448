/*
 * Checks the reader's SHA-256 helpers against digests printed by the coreutils tool, which serves
 * as an implementation independent of the code under test. File digests are compared at sizes
 * around 64 KiB, incremental hashing across several piece sizes, and the hex checker on a table of
 * near misses. The tree digest is checked by building the expected manifest by hand and hashing it
 * with the same tool. Tests that write files do so inside a fresh TempDir.
 */
#include "intake/reader/sha256.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "intake/reader/tests/reader_test_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::coreutilsSha256;
using test_support::coreutilsSha256OfBytes;
using test_support::TempDir;
using test_support::thrownMessage;
using test_support::writeFileBytes;

// Deterministic filler whose bytes range 0 to 250 and repeat every 251 bytes, for example 7, 138,
// 18 for i = 0, 1, 2; 251 divides neither 64 nor 65536, so block and chunk edges fall at shifting
// points of the pattern.
std::string patternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

TEST(Sha256File, MatchesCoreutilsAcrossChunkBoundaries) {
  TempDir dir;
  // 0 and 1 are the smallest inputs, 65535, 65536 and 65537 sit just below, at and just above 64
  // KiB, and 1048577 is one byte past 1 MiB.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{1048577}}) {
    const fs::path file = dir / ("input-" + std::to_string(size) + ".bin");
    writeFileBytes(file, patternBytes(size));
    EXPECT_EQ(sha256File(file), coreutilsSha256(file)) << size << " bytes";
  }
}

// The known digest of empty input, spelled in upper case, so this pins both the value and the
// letter case.
TEST(Sha256File, DigestOfEmptyInputIsUpperCase) {
  TempDir dir;
  writeFileBytes(dir / "empty", "");
  EXPECT_EQ(sha256File(dir / "empty"),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

// A missing path and a directory are both refused with the same message, which names the path
// given.
TEST(Sha256File, NamesThePathWhenItCannotOpen) {
  TempDir dir;
  const fs::path missing = dir / "missing.bin";
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { sha256File(missing); }),
            "Cannot open SHA-256 input: " + missing.string());
  fs::create_directories(dir / "folder");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { sha256File(dir / "folder"); }),
            "Cannot open SHA-256 input: " + (dir / "folder").string());
}

TEST(Sha256Hasher, ChunkingDoesNotChangeTheDigest) {
  TempDir dir;
  const std::string bytes = patternBytes(100000);
  const std::string expected = coreutilsSha256OfBytes(dir.path(), bytes);
  // A piece of 7 does not divide 64, and std::min trims the last piece: 100000 = 14285 × 7 + 5, so
  // the final update gets 5 bytes.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, bytes.size()}) {
    Sha256Hasher hasher;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      hasher.update(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    EXPECT_EQ(hasher.finishHex(), expected) << "pieces of " << piece;
  }
}

// After finishHex the hasher cannot be used again: both a further update and a second finishHex
// throw.
TEST(Sha256Hasher, ComputesOneDigestOnly) {
  Sha256Hasher hasher;
  hasher.update("abc", 3);
  EXPECT_EQ(hasher.finishHex(), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { hasher.update("abc", 3); }),
            "Windows SHA-256 failure during input hashing");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { hasher.finishHex(); }),
            "Windows SHA-256 failure during hash completion");
}

// 4294967296 is 2^32, one past the largest length a 32-bit count can hold.
TEST(Sha256Hasher, RefusesChunksBeyondThirtyTwoBitsBeforeReadingThem) {
  Sha256Hasher hasher;
  const char byte = 'x';
  // The length is refused before any byte is touched, so one real byte is
  // enough to stand for the oversized chunk.
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { hasher.update(&byte, 4294967296u); }),
            "SHA-256 input chunk is too large");
  // The refused call must leave the state untouched, since the digest afterwards must equal that
  // of "x" alone.
  hasher.update(&byte, 1);
  TempDir dir;
  EXPECT_EQ(hasher.finishHex(), coreutilsSha256OfBytes(dir.path(), "x"));
}

// Upper and lower A to F are both accepted; lengths 63, 65 and 0, a 'g' or 'G', and a space at
// either end are refused.
TEST(IsSha256Hex, AcceptsEitherCaseAndNothingElse) {
  const std::string lower(64, 'a');
  struct Case {
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {std::string(64, '0'), true},
      {std::string(32, 'A') + std::string(32, 'f'), true},
      {"0123456789abcdefABCDEF" + std::string(42, '9'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"", false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {" " + std::string(63, 'a'), false},
      {std::string(63, 'a') + "G", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSha256Hex(c.text), c.expected) << '"' << c.text << '"';
}

// The tree identity is recomputed here from an independent digest tool and
// the manifest rules, then compared with the function's result.
class TreeDigest : public ::testing::Test {
 protected:
  // Each manifest line is name length, name, file size and upper-case digest, joined by colons,
  // for example "5:a.txt:3:<digest>\n"; the caller supplies the names already in the expected
  // order.
  std::string expectedFor(const std::vector<std::string>& relativeInOrder) {
    std::string manifest;
    for (const std::string& relative : relativeInOrder) {
      const fs::path file = tree() / relative;
      manifest += std::to_string(relative.size()) + ":" + relative + ":" +
                  std::to_string(fs::file_size(file)) + ":" + coreutilsSha256(file) + "\n";
    }
    return coreutilsSha256OfBytes(scratch_.path(), manifest);
  }
  // The tree is a subdirectory so the scratch file that coreutilsSha256OfBytes writes lies outside
  // it and never enters the manifest.
  fs::path tree() const { return scratch_ / "tree"; }
  void put(const std::string& relative, const std::string& bytes) {
    writeFileBytes(tree() / relative, bytes);
  }

  TempDir scratch_;
};

// An empty tree gives an empty manifest, hence the digest of zero bytes.
TEST_F(TreeDigest, EmptyTreeIsTheDigestOfEmptyInput) {
  fs::create_directories(tree());
  EXPECT_EQ(sha256DirectoryTree(tree()),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

TEST_F(TreeDigest, OneFileIsOneManifestLine) {
  put("a.txt", "abc");
  const std::string line = "5:a.txt:3:" + coreutilsSha256(tree() / "a.txt") + "\n";
  EXPECT_EQ(sha256DirectoryTree(tree()), coreutilsSha256OfBytes(scratch_.path(), line));
}

TEST_F(TreeDigest, ListsRelativeForwardSlashNamesInByteOrder) {
  put("sub/b.bin", patternBytes(70000));
  put("a.txt", "abc");
  put("B.txt", "upper");
  put("a.b", "dot");
  put("a/c", "slash");
  put("sub/deeper/z", "");
  // 'B' (66) before 'a' (97); "a.b" before "a/c" ('.' 46 < '/' 47);
  // "a.b" before "a.txt" ('b' < 't').
  EXPECT_EQ(sha256DirectoryTree(tree()),
            expectedFor({"B.txt", "a.b", "a.txt", "a/c", "sub/b.bin", "sub/deeper/z"}));
}

// Empty directories add no manifest line, while a file's name and bytes both feed the digest;
// renaming back restores the first value.
TEST_F(TreeDigest, EmptyDirectoriesDoNotCountButNamesDo) {
  put("a.txt", "abc");
  const std::string before = sha256DirectoryTree(tree());
  fs::create_directories(tree() / "empty" / "nested");
  EXPECT_EQ(sha256DirectoryTree(tree()), before);
  fs::rename(tree() / "a.txt", tree() / "b.txt");
  EXPECT_NE(sha256DirectoryTree(tree()), before);
  fs::rename(tree() / "b.txt", tree() / "a.txt");
  EXPECT_EQ(sha256DirectoryTree(tree()), before);
  put("a.txt", "abd");
  EXPECT_NE(sha256DirectoryTree(tree()), before);
}

// The tree is rebuilt for each case, and the message names the link itself, not its target; even a
// dangling link is refused.
TEST_F(TreeDigest, RefusesSymbolicLinksAnywhere) {
  struct Case {
    const char* what;
    std::string link;
    fs::path target;
  };
  const std::vector<Case> cases = {
      {"file link inside the tree", "sub/link.txt", "../a.txt"},
      {"directory link inside the tree", "sub/dirlink", "."},
      {"dangling link", "dangling", "nowhere"},
  };
  for (const Case& c : cases) {
    fs::remove_all(tree());
    put("a.txt", "abc");
    put("sub/b.txt", "b");
    fs::create_symlink(c.target, tree() / c.link);
    EXPECT_EQ(
        thrownMessage<std::runtime_error>([&] { sha256DirectoryTree(tree()); }),
        "Cannot hash directory tree containing a symbolic link: " + (tree() / c.link).string())
        << c.what;
  }
}

// A regular file and a missing path get the same message.
TEST_F(TreeDigest, RefusesARootThatIsNotADirectory) {
  put("a.txt", "abc");
  for (const fs::path& root : {tree() / "a.txt", tree() / "missing"}) {
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { sha256DirectoryTree(root); }),
              "Cannot hash directory tree because it is not a directory: " + root.string());
  }
}

}  // namespace
}  // namespace ravo
