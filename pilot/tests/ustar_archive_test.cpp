/*
 * Checks the ustar writer at three levels: where splitUstarPath cuts long member names, the exact
 * bytes of a header rebuilt field by field, and whole archives written from input files. The
 * archive tests read the result back block by block and hand it to /usr/bin/tar and Python's
 * tarfile. They also force failures at the create, write, member and publish stages and check that
 * the archive already at the path survives each one.
 */
#include "pilot/ustar_archive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pilot/tests/pilot_test_support.h"
#include "platform/process.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::hangBound;
using test_support::readFileBytes;
using test_support::thrownMessage;
using test_support::writeFileBytes;

const std::string kTooLong = "Z23-Arev evidence archive path is too long";

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(UstarPath, SplitsOnlyWhatDoesNotFit) {
  struct Case {
    std::string member;
    std::string name;
    std::string prefix;
  };
  const std::string a100 = repeat('a', 100);
  // Each case gives member, expected name and expected prefix. A member of up to 100 bytes is
  // never split, even with a '/' in it; from 101 bytes it is, as "d/" plus 99 bytes yields prefix
  // "d". The last case fills both fields to their limits, 256 bytes in all.
  const std::vector<Case> cases = {
      {"review/r-1.json", "review/r-1.json", ""},
      {a100, a100, ""},
      {"d/" + repeat('n', 99), repeat('n', 99), "d"},
      // The rightmost fitting '/' is taken.
      {repeat('p', 60) + "/" + repeat('q', 90) + "/" + repeat('c', 10), repeat('c', 10),
       repeat('p', 60) + "/" + repeat('q', 90)},
      // A prefix too long at the rightmost '/' moves the split to the left.
      {repeat('p', 100) + "/" + repeat('q', 60) + "/" + repeat('c', 30),
       repeat('q', 60) + "/" + repeat('c', 30), repeat('p', 100)},
      {repeat('p', 155) + "/" + a100, a100, repeat('p', 155)},
  };
  for (const Case& c : cases) {
    const auto [name, prefix] = splitUstarPath(c.member);
    EXPECT_EQ(name, c.name) << c.member;
    EXPECT_EQ(prefix, c.prefix) << c.member;
  }
  // None of these has a split that fits: 101 bytes with no '/', a 156-byte prefix, a 101-byte
  // name, p50/q109/c whose slashes give either a 160-byte prefix or a 111-byte name, and a full
  // prefix with a 101-byte name.
  for (const std::string& member :
       {repeat('a', 101), repeat('p', 156) + "/" + repeat('n', 10), "d/" + repeat('n', 101),
        repeat('p', 50) + "/" + repeat('q', 109) + "/c",
        repeat('p', 155) + "/" + repeat('n', 101)}) {
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { splitUstarPath(member); }), kTooLong)
        << member.size();
  }
}

// Each field as laid down in a ustar header: the text, then NULs.
std::string field(std::string_view text, std::size_t length) {
  std::string bytes(text);
  bytes.resize(length, '\0');
  return bytes;
}

TEST(UstarHeader, FieldsAtTheirOffsets) {
  const std::string header = ustarHeader("model/part.step", 1234);
  ASSERT_EQ(header.size(), 512u);
  // The header is rebuilt from the layout: name, mode, uid, gid, size (1234 is octal 2322), mtime,
  // eight spaces for the checksum, type '0', empty linkname, magic and version, then empty uname,
  // gname, device numbers, prefix and 12 pad bytes.
  std::string expected = field("model/part.step", 100) + field("0000644", 8) + field("0000000", 8) +
                         field("0000000", 8) + field("00000002322", 12) + field("00000000000", 12) +
                         std::string(8, ' ') + "0" + std::string(100, '\0') + field("ustar", 6) +
                         "00" + std::string(32 + 32 + 8 + 8 + 155 + 12, '\0');
  ASSERT_EQ(expected.size(), 512u);
  // The sum is taken over the block while the checksum field is still spaces; the result replaces
  // the field as six octal digits, a NUL and a space.
  unsigned sum = 0;
  for (const char byte : expected) sum += static_cast<unsigned char>(byte);
  char checksum[9];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  expected.replace(148, 8, std::string(checksum, 6) + std::string("\0 ", 2));
  EXPECT_EQ(header, expected);

  // A 100-byte name fills its field without a NUL; a long one uses the prefix.
  const std::string full = ustarHeader(repeat('n', 100), 0);
  EXPECT_EQ(full.substr(0, 100), repeat('n', 100));
  EXPECT_EQ(full.substr(100, 8), field("0000644", 8));
  const std::string split = ustarHeader(repeat('p', 155) + "/" + repeat('n', 100), 0);
  EXPECT_EQ(split.substr(0, 100), repeat('n', 100));
  // The 155-byte prefix sits at offset 345, and the name field holds only the part after the
  // dropped '/'.
  EXPECT_EQ(split.substr(345, 155), repeat('p', 155));
  EXPECT_EQ(split.substr(500), std::string(12, '\0'));

  // The largest size that fits 11 octal digits is accepted; one more digit's worth throws.
  EXPECT_EQ(ustarHeader("f", 077777777777).substr(124, 12), field("77777777777", 12));
  EXPECT_EQ(thrownMessage<std::runtime_error>([] { ustarHeader("f", 0100000000000); }),
            "Z23-Arev evidence archive numeric field overflowed");
}

class UstarArchive : public ::testing::Test {
 protected:
  // Inputs live under in/, apart from out/ where the archive and its temporary are written.
  fs::path put(const std::string& name, const std::string& bytes) const {
    const fs::path path = temp_.path() / "in" / name;
    writeFileBytes(path, bytes);
    return path;
  }
  fs::path archive() const { return temp_.path() / "out" / "bundle.tar"; }

  static platform::ProcessResult run(const std::string& program,
                                     std::vector<std::string> arguments) {
    platform::ProcessOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    // Each external tool runs with a time limit from hangBound based on 60 seconds.
    return platform::runProcess(options, hangBound(std::chrono::seconds(60)));
  }

  test_support::TempDir temp_{"ravo-ustar"};
};

TEST_F(UstarArchive, MembersArePaddedToBlocksAndTheArchiveEndsWithTwoZeroBlocks) {
  std::string large(200000, '\0');
  // Patterned, non-constant bytes make misplaced data visible, and 200000 bytes take three full
  // 65536-byte copy chunks plus one of 3392.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 31) % 251);
  // 161 bytes, stored as a 120-byte prefix and a 40-byte name.
  const std::string long_name = repeat('d', 120) + "/" + repeat('f', 40);
  const std::vector<std::pair<std::string, std::string>> files = {{"empty", ""},
                                                                  {"one.bin", repeat('x', 512)},
                                                                  {"two.bin", repeat('y', 513)},
                                                                  {long_name, "long"},
                                                                  {"large.bin", large}};
  std::vector<UstarMember> members;
  for (const auto& [name, bytes] : files) {
    // Inputs are named 0, 1, 2 and so on, so member names in the archive come only from the member
    // list.
    members.push_back({name, put(std::to_string(members.size()), bytes)});
  }
  fs::create_directories(archive().parent_path());
  writeUstarArchive(archive(), members);
  const std::string tar = readFileBytes(archive());
  // The test relies on the temporary being the archive path plus .tmp; it must be gone once the
  // archive is published.
  EXPECT_FALSE(fs::exists(temp_.path() / "out" / "bundle.tar.tmp"));

  std::size_t at = 0;
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(tar.substr(at, 512), ustarHeader(name, bytes.size())) << name;
    at += 512;
    EXPECT_EQ(tar.substr(at, bytes.size()), bytes) << name;
    // Data rounds up to whole blocks: 513 bytes occupy 1024, 512 occupy 512, an empty file none.
    const std::size_t padded = (bytes.size() + 511) / 512 * 512;
    EXPECT_EQ(tar.substr(at + bytes.size(), padded - bytes.size()),
              std::string(padded - bytes.size(), '\0'))
        << name;
    at += padded;
  }
  // Headers, then data blocks: none for the empty file, one for 512 bytes, two for 513.
  EXPECT_EQ(at, 512u * 5 + 0 + 512 + 1024 + 512 + (200000 + 511) / 512 * 512);
  // Exactly two zero blocks follow the last member, with nothing after them.
  EXPECT_EQ(tar.substr(at), std::string(1024, '\0'));

  // Writing again over the existing archive gives identical bytes, since every header field
  // besides name and size is fixed.
  writeUstarArchive(archive(), members);
  EXPECT_EQ(readFileBytes(archive()), tar);

  // GNU tar lists and extracts every member as written.
  const platform::ProcessResult listed = run("/usr/bin/tar", {"-tf", archive().string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.standard_error;
  std::string names;
  for (const auto& file : files) names += file.first + "\n";
  // Members are listed in the order they were given.
  EXPECT_EQ(listed.standard_output, names);
  const fs::path extracted = temp_.path() / "x";
  fs::create_directories(extracted);
  const platform::ProcessResult unpacked =
      run("/usr/bin/tar", {"-xf", archive().string(), "-C", extracted.string()});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.standard_error;
  for (const auto& [name, bytes] : files) EXPECT_EQ(readFileBytes(extracted / name), bytes) << name;

  // Python's tarfile sees the fixed header fields.
  const platform::ProcessResult python = run(
      "/usr/bin/python3",
      {"-c",
       "import json, sys, tarfile\n"
       "with tarfile.open(sys.argv[1], 'r:') as t:\n"
       "    print(json.dumps([[m.name, m.size, m.mode, m.uid, m.gid, m.mtime, m.uname, m.gname,\n"
       "                       m.type.decode(), m.linkname] for m in t.getmembers()]))\n",
       archive().string()});
  ASSERT_EQ(python.exit_code, 0) << python.standard_error;
  json expected = json::array();
  for (const auto& [name, bytes] : files) {
    // Mode 0644, uid, gid and mtime 0, empty owner names, regular-file type and no link target.
    expected.push_back({name, bytes.size(), 0644, 0, 0, 0, "", "", "0", ""});
  }
  EXPECT_EQ(json::parse(python.standard_output), expected);
}

TEST_F(UstarArchive, AFailedWriteKeepsTheArchiveThatWasThere) {
  const std::vector<UstarMember> members = {{"a.txt", put("a", "first")}};
  fs::create_directories(archive().parent_path());
  writeFileBytes(archive(), "the archive before");
  const fs::path temporary = archive().string() + ".tmp";

  // A directory at the temporary path makes opening the output fail before anything is written.
  fs::create_directories(temporary);
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { writeUstarArchive(archive(), members); }),
            "Cannot create Z23-Arev evidence archive");
  fs::remove(temporary);

  if (fs::exists("/dev/full")) {
    // Writes to /dev/full fail for lack of space; the output then unlinks the temporary, and
    // symlink_status shows the link itself is gone.
    fs::create_symlink("/dev/full", temporary);
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { writeUstarArchive(archive(), members); }),
              "Cannot finalize Z23-Arev evidence archive");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  }

  // A file whose size promises more than it holds (4096 bytes said, a few read).
  const fs::path short_file = "/sys/devices/system/cpu/online";
  // Runs only where this sysfs file exists and reports a size above 64 bytes.
  if (fs::is_regular_file(short_file) && fs::file_size(short_file) > 64) {
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] {
                writeUstarArchive(archive(), {{"a.txt", members[0].file}, {"cpus", short_file}});
              }),
              "Z23-Arev evidence archive input was truncated");
    // Clears whatever temporary the member failure may have left before the next case.
    fs::remove(temporary);
  }
  EXPECT_EQ(readFileBytes(archive()), "the archive before");

  const fs::path missing = temp_.path() / "in" / "missing";
  // A missing member's filesystem_error reaches the caller unchanged, with the same message
  // fs::file_size gives.
  const std::string size_error =
      thrownMessage<fs::filesystem_error>([&] { return fs::file_size(missing); });
  EXPECT_EQ(thrownMessage<fs::filesystem_error>([&] {
              writeUstarArchive(archive(), {{"missing", missing}});
            }),
            size_error);
  EXPECT_EQ(readFileBytes(archive()), "the archive before");

  // The archive path taken by a directory with content cannot be replaced.
  fs::remove(archive());
  fs::remove(temporary);
  // A directory holding a file now takes the archive path, so publishing fails with errno 21
  // (EISDIR on Linux); the temporary is removed and the directory kept.
  fs::create_directories(archive() / "inner");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { writeUstarArchive(archive(), members); }),
            "Cannot publish Z23-Arev evidence archive, system error 21");
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_TRUE(fs::is_directory(archive() / "inner"));
}

}  // namespace
}  // namespace ravo
