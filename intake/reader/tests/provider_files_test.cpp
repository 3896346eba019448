/*
 * Tests for the reader provider's file helpers: whole-file reads with a size and file-type limit,
 * truncating writes, write-once-then-compare, labelled JSON reads, bounded log tails, known-field
 * checks, lower-casing, drawing-id checks and response identity. Each test builds its files inside
 * a fresh TempDir and compares thrown messages as exact strings through thrownMessage, so any
 * wording change in the helpers must be matched here. Most failures surface as std::runtime_error;
 * requireKnownFields throws std::invalid_argument instead.
 */
#include "intake/reader/provider_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "intake/reader/tests/reader_test_support.h"
#include "tests/support/address_space_cap.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::AddressSpaceCap;
using test_support::readFileBytes;
using test_support::TempDir;
using test_support::thrownMessage;
using test_support::writeFileBytes;

TEST(ReadProviderFile, ReadsEveryByte) {
  TempDir dir;
  // The NUL and the CR LF pair would be lost or altered by a read that stops at NUL or translates
  // line endings, so the whole string, length included, must come back.
  std::string bytes("a\0b\r\n", 5);
  bytes += std::string(200000, 'z');
  writeFileBytes(dir / "data.bin", bytes);
  EXPECT_EQ(readProviderFile(dir / "data.bin"), bytes);
  // An empty regular file reads as an empty string, not as a failure.
  writeFileBytes(dir / "empty.bin", "");
  EXPECT_EQ(readProviderFile(dir / "empty.bin"), "");
}

TEST(ReadProviderFile, RefusesMissingFilesAndDirectories) {
  TempDir dir;
  fs::create_directories(dir / "folder");
  // A missing file, a directory and a path under a missing parent all produce the same open
  // failure naming the full path; a directory does not get the "not a regular file" refusal used
  // below for FIFOs and devices.
  for (const fs::path& path : {dir / "missing.json", dir / "folder", dir / "nodir" / "x.json"}) {
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { readProviderFile(path); }),
              "Reader provider cannot open response: " + path.string());
  }
}

// A reader's output may be anything; the providers read only regular files
// of at most 16 MiB, and nothing at the path can make them wait. Each of the
// providers' readers applies the same rule.
TEST(ReadProviderFile, ReadsOnlyRegularFilesOfAtMost16MiB) {
  TempDir dir;
  // Two brackets plus kProviderFileLimit - 2 spaces give a valid JSON file of exactly the limit;
  // with the messages below, 16777216 bytes are accepted and 16777217 are refused.
  const std::string json_text = "[" + std::string(kProviderFileLimit - 2, ' ') + "]";
  writeFileBytes(dir / "at-limit.json", json_text);
  writeFileBytes(dir / "over-limit.json", json_text + " ");
  // No writer ever opens this FIFO, so the case passes only if every reader refuses it by type
  // instead of blocking on it.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  const auto notRegular = [](const fs::path& path) {
    return "Reader provider file is not a regular file: " + path.string();
  };
  const auto tooLarge = [](const fs::path& path) {
    return "Reader provider file is larger than 16777216 bytes: " + path.string();
  };
  struct Case {
    const char* what;
    fs::path path;
    std::string refusal;  // empty: read
  };
  const std::vector<Case> cases = {
      {"16 MiB", dir / "at-limit.json", ""},
      {"16 MiB and one byte", dir / "over-limit.json", tooLarge(dir / "over-limit.json")},
      {"FIFO", dir / "fifo.json", notRegular(dir / "fifo.json")},
      {"endless device", "/dev/zero", notRegular("/dev/zero")},
  };
  struct Reader {
    const char* name;
    std::function<std::string(const fs::path&)> read;
    std::function<std::string(const fs::path&)> expected;  // for a file it reads
    // readJsonFile puts its label and "is invalid JSON: " in front of the refusal; the other two
    // readers pass the refusal through unchanged, hence the empty prefixes.
    std::string refusal_prefix;
  };
  // The at-limit file parses to an empty array, so dump() gives "[]", and the digest is checked
  // against the coreutils SHA-256 of the same file.
  const std::vector<Reader> readers = {
      {"whole file", [](const fs::path& p) { return readProviderFile(p); },
       [&](const fs::path&) { return json_text; }, ""},
      {"JSON", [](const fs::path& p) { return readJsonFile(p, "Label").dump(); },
       [](const fs::path&) { return std::string("[]"); }, "Label is invalid JSON: "},
      {"digest", [](const fs::path& p) { return sha256ProviderFile(p); },
       [](const fs::path& p) { return test_support::coreutilsSha256(p); }, ""},
  };
  for (const Case& c : cases) {
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(c.what) + ", " + reader.name);
      std::string result;
      // outcomeOf reports "ok" or the exception kind and message, so the expected string checks
      // that the refusal is a runtime_error as well as its text.
      const std::string outcome = test_support::outcomeOf([&] { result = reader.read(c.path); });
      if (c.refusal.empty()) {
        EXPECT_EQ(outcome, "ok");
        EXPECT_EQ(result, reader.expected(c.path));
      } else {
        EXPECT_EQ(outcome, "runtime_error: " + reader.refusal_prefix + c.refusal);
      }
    }
  }
}

TEST(WriteProviderFile, CreatesAndTruncates) {
  TempDir dir;
  // Writing the longer text first proves truncation: without it, writing "short" over "longer
  // text" would leave "shortr text".
  writeProviderFile(dir / "out.txt", "longer text");
  EXPECT_EQ(readFileBytes(dir / "out.txt"), "longer text");
  writeProviderFile(dir / "out.txt", "short");
  EXPECT_EQ(readFileBytes(dir / "out.txt"), "short");
}

TEST(WriteProviderFile, NamesThePathOnFailure) {
  TempDir dir;
  fs::create_directories(dir / "folder");
  // Both paths fail when the file is opened, which is reported differently from the later write
  // failure on /dev/full.
  for (const fs::path& path : {dir / "folder", dir / "nodir" / "x.txt"}) {
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { writeProviderFile(path, "x"); }),
              "Reader provider cannot write file: " + path.string());
  }
  // Opens fine, every write fails (no space left on the device).
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { writeProviderFile("/dev/full", "x"); }),
            "Reader provider failed while writing file: /dev/full");
}

TEST(WriteOrVerifyFile, WritesOnceAndThenOnlyCompares) {
  TempDir dir;
  const fs::path path = dir / "request.json";
  writeOrVerifyFile(path, "{\"a\": 1}\n", "Embedded reader request");
  EXPECT_EQ(readFileBytes(path), "{\"a\": 1}\n");

  // Moving the modification time back one hour makes any rewrite visible; equality afterwards
  // proves the matching call did not write.
  const auto past = fs::last_write_time(path) - std::chrono::hours(1);
  fs::last_write_time(path, past);
  writeOrVerifyFile(path, "{\"a\": 1}\n", "Embedded reader request");
  EXPECT_EQ(fs::last_write_time(path), past) << "same bytes must not be written again";

  struct Case {
    const char* what;
    std::string bytes;
  };
  // The prefix and the one-byte-longer variants catch a comparison that stops at the shorter
  // length, and the empty case catches one that treats empty bytes as nothing to check.
  const std::vector<Case> changed = {
      {"one byte different", "{\"a\": 2}\n"},
      {"a prefix of the file", "{\"a\": 1}"},
      {"the file plus a byte", "{\"a\": 1}\n\n"},
      {"empty", ""},
  };
  for (const Case& c : changed) {
    EXPECT_EQ(thrownMessage<std::runtime_error>(
                  [&] { writeOrVerifyFile(path, c.bytes, "Embedded reader request"); }),
              "Embedded reader request identity changed")
        << c.what;
    // A mismatch throws and leaves the stored bytes as they were.
    EXPECT_EQ(readFileBytes(path), "{\"a\": 1}\n") << c.what << ": the file must stay";
  }
}

TEST(WriteOrVerifyFile, RefusesSomethingThatIsNotAFile) {
  TempDir dir;
  // A directory at the path counts as an identity change, not a write failure, and stays in place.
  fs::create_directories(dir / "request.json");
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { writeOrVerifyFile(dir / "request.json", "x", "Some label"); }),
            "Some label identity changed");
  EXPECT_TRUE(fs::is_directory(dir / "request.json"));
}

TEST(WriteOrVerifyFile, EmptyBytesAgainstAnEmptyFilePass) {
  TempDir dir;
  // Empty bytes still create an empty regular file; the second call finds it equal, and only "x"
  // differs.
  writeOrVerifyFile(dir / "e", "", "Label");
  EXPECT_TRUE(fs::is_regular_file(dir / "e"));
  writeOrVerifyFile(dir / "e", "", "Label");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { writeOrVerifyFile(dir / "e", "x", "Label"); }),
            "Label identity changed");
}

TEST(ReadJsonFile, WrapsEveryFailureWithTheLabel) {
  TempDir dir;
  // Keys are written in a different order from the expected value, and the comparison is between
  // parsed values, so order does not matter.
  writeFileBytes(dir / "ok.json", R"({"b": [1, 2], "a": null})");
  const nlohmann::json value = readJsonFile(dir / "ok.json", "Reader mock manifest");
  EXPECT_EQ(value, nlohmann::json::parse(R"({"a": null, "b": [1, 2]})"));

  // An open failure is wrapped in the same label prefix, with the provider's own message after it.
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { readJsonFile(dir / "missing.json", "Reader mock manifest"); }),
            "Reader mock manifest is invalid JSON: Reader provider cannot open response: " +
                (dir / "missing.json").string());

  const std::string prefix = "Reader mock manifest is invalid JSON: ";
  // A truncated object, two documents, a comment and empty text must each be rejected by the
  // parser.
  for (const std::string& text : {std::string("{\"a\": "), std::string("{} {}"),
                                  std::string("/* c */ {}"), std::string("")}) {
    writeFileBytes(dir / "bad.json", text);
    const std::string message = thrownMessage<std::runtime_error>(
        [&] { readJsonFile(dir / "bad.json", "Reader mock manifest"); });
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << text << " -> " << message;
    // None of these messages may carry the open-failure text, so the failure comes from parsing
    // bytes that were read.
    EXPECT_EQ(message.find("Reader provider cannot"), std::string::npos) << text;
  }
}

// A message must be writable into a JSON state or answer, so the parser's
// quote of a byte that is not UTF-8 comes out as U+FFFD.
TEST(ReadJsonFile, QuotedBytesThatAreNotUtf8BecomeReplacementCharacters) {
  TempDir dir;
  writeFileBytes(dir / "latin1.json", test_support::kLatin1Json);
  const std::string message = thrownMessage<std::runtime_error>(
      [&] { readJsonFile(dir / "latin1.json", "Embedded reader manifest"); });
  EXPECT_EQ(message,
            "Embedded reader manifest is invalid JSON: " + test_support::kLatin1ParseError);
  // nlohmann::json's default dump throws on invalid UTF-8, so this passes only if the message is
  // valid UTF-8.
  EXPECT_NO_THROW((void)nlohmann::json(message).dump());
}

TEST(ReadLogTail, KeepsTheLast2048Bytes) {
  TempDir dir;
  std::string bytes;
  // Bytes cycle through the alphabet, so a tail that dropped the first byte starts with 'b': 2049
  // bytes keep bytes 1 to 2048, and 2048 or fewer come back whole.
  for (int i = 0; i < 2049; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  struct Case {
    std::size_t size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {2049, bytes.substr(1)},
      {2048, bytes.substr(0, 2048)},
      {4, "abcd"},
      {0, ""},
  };
  for (const Case& c : cases) {
    writeFileBytes(dir / "bridge.stderr.log", bytes.substr(0, c.size));
    EXPECT_EQ(readLogTail(dir / "bridge.stderr.log"), c.expected) << c.size << " bytes";
  }
  // A missing file, a directory and a FIFO each give an empty tail rather than an exception, and
  // the FIFO must not block.
  EXPECT_EQ(readLogTail(dir / "missing.log"), "");
  fs::create_directories(dir / "folder.log");
  EXPECT_EQ(readLogTail(dir / "folder.log"), "");
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  EXPECT_EQ(readLogTail(dir / "fifo.log"), "");
}

// A reader that wrote gigabytes to standard error before it failed must not
// make the service hold them: the address space is capped far below the
// log's size, so reading the whole file could not even reserve its memory.
TEST(ReadLogTail, ReadsOnlyTheTailOfAHugeLog) {
  TempDir dir;
  const fs::path log = dir / "bridge.stderr.log";
  std::string ending;
  for (int i = 0; i < 3000; ++i) ending.push_back(static_cast<char>('a' + i % 23));
  // 4 GiB plus 1000 bytes; ftruncate extends the file with zero bytes, so only the 3000-byte
  // ending is written explicitly.
  const off_t size = (off_t{4} << 30) + 1000;
  {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    // The ending is placed so that it fills the last 3000 bytes of the file.
    const auto at = size - static_cast<off_t>(ending.size());
    ASSERT_EQ(::pwrite(fd, ending.data(), ending.size(), at), static_cast<ssize_t>(ending.size()));
    ::close(fd);
  }
  std::string tail;
  {
    // The 512 MiB cap is about an eighth of the log's size, and the block limits the cap object to
    // the read alone.
    const AddressSpaceCap cap(std::size_t{512} << 20);
    tail = readLogTail(log);
  }
  // The tail is the last 2048 of the 3000 written bytes, starting at offset 952 of the ending.
  EXPECT_EQ(tail, ending.substr(ending.size() - 2048));
}

// The parsed object iterates keys in byte order, so 'Z' (0x5A) comes before 'z' (0x7A) and "Zed"
// is named although "zed" appears first; matching is case-sensitive, so "Cases" is unknown, and an
// empty object passes because nothing is required.
TEST(RequireKnownFields, NamesTheFirstUnknownKeyInByteOrder) {
  const auto require = [](const char* text) {
    requireKnownFields(nlohmann::json::parse(text), {"schema_version", "cases"}, "Manifest");
  };
  const auto check = [&](const char* text) {
    return thrownMessage<std::invalid_argument>([&] { require(text); });
  };
  EXPECT_NO_THROW(require(R"({"cases": []})"));
  EXPECT_NO_THROW(require(R"({})"));
  EXPECT_EQ(check(R"({"zed": 1, "Zed": 2, "cases": []})"), "Manifest contains unknown field 'Zed'");
  EXPECT_EQ(check(R"({"Cases": []})"), "Manifest contains unknown field 'Cases'");
  // Anything but an object is refused before the keys are checked, even a string equal to a known
  // key.
  EXPECT_EQ(check(R"([])"), "Manifest must be an object");
  EXPECT_EQ(check(R"("schema_version")"), "Manifest must be an object");
}

TEST(ToLowerAscii, ChangesOnlyAsciiCapitals) {
  // The literal is split because a hex escape takes every following hex digit, so "\x84B" would be
  // a single escape; both bytes above 0x7F stay unchanged.
  EXPECT_EQ(toLowerAscii("\xC3\x84"
                         "B"),
            "\xC3\x84"
            "b");
  // '@' and '[' border 'A' to 'Z', and '`' and '{' border 'a' to 'z', so only the true capitals
  // change.
  EXPECT_EQ(toLowerAscii("AZaz09_-.@[`{"), "azaz09_-.@[`{");
  EXPECT_EQ(toLowerAscii(""), "");
}

TEST(IsProviderDrawingId, AllowsOnlyLowerCaseSafeBytes) {
  struct Case {
    std::string id;
    bool expected;
  };
  // Lengths 1 to 128 of lower-case letters, digits, '-' and '_' are accepted; 129 bytes, empty,
  // capitals, dots, spaces, slashes, NUL and non-ASCII bytes are refused, and the three-argument
  // string keeps the NUL.
  const std::vector<Case> cases = {
      {"plate-1_b", true}, {std::string(128, 'a'), true},
      {"0", true},         {std::string(129, 'a'), false},
      {"", false},         {"Part-1", false},
      {"job.1", false},    {"a b", false},
      {"a/b", false},      {"a\\b", false},
      {"..", false},       {std::string("a\0b", 3), false},
      {"\xC3\xA4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isProviderDrawingId(c.id), c.expected) << c.id;
}

TEST(ReadProviderResponse, ChecksTheDocumentsDrawingId) {
  TempDir dir;
  writeFileBytes(
      dir / "plate.json",
      R"({"drawing_id": "plate", "dimension_graph": null, "readings": [], "errors": []})");
  EXPECT_EQ(readProviderResponse(dir / "plate.json", "plate").drawing_id, "plate");
  // The drawing id must match exactly; "pla", a prefix of "plate", is refused.
  EXPECT_EQ(
      thrownMessage<std::runtime_error>([&] { readProviderResponse(dir / "plate.json", "pla"); }),
      "Reader provider response identity does not match request 'pla'");
  writeFileBytes(dir / "bad.json", "{}");
  // A schema failure names the file and the path of the missing field, which differs from the
  // identity-mismatch message.
  EXPECT_EQ(
      thrownMessage<std::runtime_error>([&] { readProviderResponse(dir / "bad.json", "bad"); }),
      "Agent-Reader v2 response '" + (dir / "bad.json").string() +
          "' is invalid: root: missing required field 'drawing_id'");
}

}  // namespace
}  // namespace ravo
