// A connection that took a large body, or whose route read a large reader
// file, hands the heap it freed back to the system; one with a small body
// leaves the allocator as it is. Measured as the process's resident size
// around one served connection, on the main thread, whose arena the
// allocator would otherwise keep.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "intake/reader/provider_files.h"
#include "platform/process_resources.h"
#include "service/http_connection.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace ravo {
namespace {

constexpr std::size_t kMiB = 1048576;
// What the route allocates and frees again: below the allocator's trim
// threshold once a 32 MiB block has been freed, so it stays resident unless
// handed back.
constexpr std::size_t kRouteBytes = 48 * kMiB;

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

HttpResponse allocatingRoute(const HttpRequest&) {
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kRouteBytes / kMiB);
  for (std::size_t i = 0; i < kRouteBytes / kMiB; ++i) {
    blocks.emplace_back(new char[kMiB]);
    std::memset(blocks.back().get(), 1, kMiB);
  }
  return HttpResponse{200, "OK", "text/plain", "done"};
}

// Serves one POST with a body of `body_bytes` over a socket pair.
void serve(std::size_t body_bytes, const HttpRoute& route = allocatingRoute) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string request = "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(body_bytes) +
                              "\r\n\r\n" + std::string(body_bytes, 'b');
  std::thread client([&] {
    EXPECT_EQ(::send(fds[1], request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    char buffer[4096];
    while (::recv(fds[1], buffer, sizeof(buffer), 0) > 0) {
    }
  });
  serveHttpConnection(
      fds[0], std::chrono::steady_clock::now() + test_support::hangBound(std::chrono::seconds(30)),
      route);
  ::close(fds[0]);
  client.join();
  ::close(fds[1]);
}

// The resident size a served connection left behind, over what was resident
// before; nothing when the allocator hands freed memory back by itself.
class HeapRelease : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
    // A freed block of nearly 32 MiB raises the allocator's thresholds, as
    // a large body does in the service: blocks below it then come from the
    // arena, and freed ones stay there.
    void* volatile block = std::malloc(32 * kMiB - 64 * 1024);
    std::free(block);
    baseline_ = static_cast<std::ptrdiff_t>(residentBytes());
    serve(1000);
    if (keptBytes() < static_cast<std::ptrdiff_t>(kRouteBytes / 2)) {
      GTEST_SKIP() << "this allocator hands freed memory back by itself";
    }
  }

  std::ptrdiff_t keptBytes() const {
    return static_cast<std::ptrdiff_t>(residentBytes()) - baseline_;
  }

  std::ptrdiff_t baseline_ = 0;
};

TEST_F(HeapRelease, ALargeBodyHandsTheFreedHeapBack) {
  serve(platform::kHeapReleaseAfterBytes + 1);
  EXPECT_LT(keptBytes(), static_cast<std::ptrdiff_t>(8 * kMiB));
}

// The route of a small request reads a reader file past the bound, as a
// job submission does with a file or mock provider's response.
TEST_F(HeapRelease, ALargeReaderFileHandsTheFreedHeapBack) {
  const test_support::TempDir dir("ravo-heap-release");
  const std::string text = "\"" + std::string(platform::kHeapReleaseAfterBytes, 'a') + "\"";
  test_support::writeFileBytes(dir / "response.json", text);
  serve(1000, [&](const HttpRequest& request) {
    EXPECT_EQ(readJsonFile(dir / "response.json", "Reader response").get<std::string>().size(),
              platform::kHeapReleaseAfterBytes);
    return allocatingRoute(request);
  });
  EXPECT_LT(keptBytes(), static_cast<std::ptrdiff_t>(8 * kMiB));
}

}  // namespace
}  // namespace ravo
