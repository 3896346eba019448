// The body parser's peak memory on hostile bodies, counted through this
// executable's own global operator new and delete: every byte the parser
// allocates is seen, so the bound is exact and the same on every run.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "service/body_json.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted(void* block) {
  if (block == nullptr) return nullptr;
  const std::size_t now = live_bytes += malloc_usable_size(block);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return block;
}

void* allocate(std::size_t size) {
  void* block = counted(std::malloc(std::max<std::size_t>(size, 1)));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + align - 1) / align * align;
  void* block = counted(std::aligned_alloc(align, rounded));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  live_bytes -= malloc_usable_size(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted(std::malloc(std::max<std::size_t>(size, 1)));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted(std::malloc(std::max<std::size_t>(size, 1)));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }

namespace ravo {
namespace {

constexpr std::size_t k32MiB = 33554432;
const BodyJsonRefusals kRefusals = {"too deep", "too many", "syntax: "};

// The most the parse of `body` held at once beyond what was live before it,
// and the text it was refused with ("" when it parsed).
struct Parse {
  std::size_t peak = 0;
  std::string refusal;
};

Parse measure(const std::string& body) {
  Parse parse;
  const std::size_t before = live_bytes.load();
  peak_bytes.store(before);
  try {
    (void)parseBodyJson(body, kRefusals);
  } catch (const std::invalid_argument& error) {
    parse.refusal = error.what();
  }
  parse.peak = peak_bytes.load() - before;
  return parse;
}

// Far below a document of any of these bodies (a gigabyte for the empty
// objects). The parser holds a few words of state, and the JSON library's
// lexer the text of a run of brackets and commas until the next scalar: two
// bytes for each one read, 6 MiB for the million objects read before the
// refusal.
constexpr std::size_t kHostilePeakBound = 8 * 1024 * 1024;

TEST(BodyJsonMemory, HostileBodiesAreRefusedWithinAFewMegabytes) {
  std::string objects = "[{}";
  while (objects.size() + 4 <= k32MiB) objects += ",{}";
  objects += "]";
  const struct {
    const char* shape;
    std::string body;
    const char* refusal;
  } cases[] = {
      {"17 levels", std::string(17, '[') + std::string(17, ']'), "too deep"},
      {"32 MiB of [", std::string(k32MiB, '['), "too deep"},
      {"32 MiB array of empty objects", std::move(objects), "too many"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    const Parse parse = measure(c.body);
    EXPECT_EQ(parse.refusal, c.refusal);
    EXPECT_LT(parse.peak, kHostilePeakBound);
  }
}

// The counting sees the parser's allocations: a body inside the limits is
// built, and its document costs far more than the bound above.
TEST(BodyJsonMemory, ADocumentInsideTheLimitsIsCounted) {
  std::string objects = "[{}";
  for (int i = 1; i < 100000; ++i) objects += ",{}";
  objects += "]";
  const Parse parse = measure(objects);
  EXPECT_EQ(parse.refusal, "");
  EXPECT_GT(parse.peak, 100000 * sizeof(nlohmann::json));
}

}  // namespace
}  // namespace ravo
