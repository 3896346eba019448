#include "platform/process_resources.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace ravo::platform {
namespace {

rlimit currentLimits() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  return limit;
}

TEST(ProcessResources, TheSoftOpenFileLimitIsRaisedToTheHardLimit) {
  const rlimit original = currentLimits();
  ASSERT_GT(original.rlim_max, 64u);
  rlimit lowered = original;
  lowered.rlim_cur = original.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(openFileLimit(), lowered.rlim_cur);

  raiseOpenFileLimit();
  EXPECT_EQ(openFileLimit(), original.rlim_max);
  EXPECT_EQ(currentLimits().rlim_cur, original.rlim_max);
  EXPECT_EQ(currentLimits().rlim_max, original.rlim_max);
  // Already at the hard limit: nothing to do, nothing thrown.
  raiseOpenFileLimit();
  EXPECT_EQ(currentLimits().rlim_cur, original.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

// The flags the kernel keeps for the mapping that holds `address` ("hg":
// huge pages asked for), from /proc/self/smaps.
std::string mappingFlags(std::uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long start = 0;
    unsigned long end = 0;
    // A mapping's first line is its address range; the lines of its fields
    // start with a name and a colon.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) {
      inside = start <= address && address < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

bool asksHugePages(std::uintptr_t address) {
  return mappingFlags(address).find(" hg") != std::string::npos;
}

TEST(ProcessResources, HugePagesAreAskedForTheAlignedStretchesOfABlockOnly) {
  constexpr std::size_t kHuge = std::size_t{1} << 21;
  const std::size_t bytes = 8 * kHuge;
  void* mapped = ::mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // A block that starts 4 KiB past a huge-page boundary and ends 4 KiB short
  // of one: only the five whole huge pages between may be advised.
  const auto base = (reinterpret_cast<std::uintptr_t>(mapped) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t start = base + 4096;
  const std::size_t length = 7 * kHuge - 8192;
  std::memset(reinterpret_cast<void*>(start), 0x5A, length);

  adviseHugePages(reinterpret_cast<void*>(start), length);
  EXPECT_FALSE(asksHugePages(start));
  EXPECT_TRUE(asksHugePages(base + kHuge));
  EXPECT_TRUE(asksHugePages(base + 6 * kHuge - 1));
  EXPECT_FALSE(asksHugePages(base + 6 * kHuge));
  const auto* bytes_seen = reinterpret_cast<const unsigned char*>(start);
  EXPECT_EQ(bytes_seen[0], 0x5A);
  EXPECT_EQ(bytes_seen[length - 1], 0x5A);

  // Too short to hold a whole huge page: nothing is advised.
  adviseHugePages(reinterpret_cast<void*>(start), kHuge - 4096);
  EXPECT_FALSE(asksHugePages(start));
  ASSERT_EQ(::munmap(mapped, bytes + kHuge), 0);
}

}  // namespace
}  // namespace ravo::platform
