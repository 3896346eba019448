/*
 * Counts every byte the library allocates by storing each block's size in a header, so free and
 * realloc subtract exactly what was added. One global Accounting record holds the live total, the
 * open budget's ceiling and whether it was exceeded; admit judges each growth against it.
 * PdfMemoryBudget opens and closes the ceiling, PdfAbortLink attaches a render's cookie flag, and
 * throwIfPdfMemoryExhausted turns the remembered refusal into an exception.
 */
#include "intake/pdf/pdf_memory_budget.h"

#include <mupdf/fitz.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "intake/pdf/pdf_content_reader.h"

namespace ravo {
namespace {

// Each block starts with its size; 16 bytes keep the heap's alignment for
// what the library stores after it.
constexpr std::size_t kHeader = 16;
static_assert(kHeader >= sizeof(std::size_t) && kHeader % alignof(std::max_align_t) == 0);

struct Accounting {
  std::uint64_t live = 0;     // bytes the library holds now
  bool open = false;          // a budget is open
  std::uint64_t ceiling = 0;  // while open, live may not pass this
  std::uint64_t bytes = 0;    // the open budget's size, for the message
  // Cleared only when a budget opens, so one refusal marks the rest of the operation.
  bool exhausted = false;     // an allocation was refused since it opened
  int* abort_flag = nullptr;
};

Accounting g_accounting;

// Whether the library may hold `more` bytes more.
bool admit(std::size_t more) {
  Accounting& a = g_accounting;
  // An abort refuses without marking exhaustion, so a timed-out render is reported as late, not
  // out of memory.
  if (a.abort_flag != nullptr && std::atomic_ref<int>(*a.abort_flag).load() != 0) {
    return false;
  }
  // Compared by subtraction so live + more cannot overflow. Example: ceiling 100 and live 90 admit
  // 10 more bytes but refuse 11.
  if (!a.open || (a.live <= a.ceiling && more <= a.ceiling - a.live)) {
    return true;
  }
  a.exhausted = true;
  if (a.abort_flag != nullptr) {
    std::atomic_ref<int>(*a.abort_flag).store(1);
  }
  return false;
}

unsigned char* blockOf(void* memory) { return static_cast<unsigned char*>(memory) - kHeader; }

std::size_t sizeOf(const unsigned char* block) {
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  return size;
}

void* record(unsigned char* block, std::size_t size) {
  std::memcpy(block, &size, sizeof size);
  return block + kHeader;
}

}  // namespace

void* pdfCountedMalloc(void*, std::size_t size) {
  // size + kHeader must not wrap; a refused or failed allocation leaves live unchanged.
  if (size > std::numeric_limits<std::size_t>::max() - kHeader || !admit(size)) {
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) {
    return nullptr;
  }
  g_accounting.live += size;
  return record(block, size);
}

void* pdfCountedRealloc(void* user, void* memory, std::size_t size) {
  if (memory == nullptr) {
    return pdfCountedMalloc(user, size);
  }
  if (size == 0) {
    pdfCountedFree(user, memory);
    return nullptr;
  }
  unsigned char* block = blockOf(memory);
  const std::size_t before = sizeOf(block);
  // Only growth is judged, and shrinking always passes. Example: 100 to 150 bytes asks admit for
  // 50.
  if (size > std::numeric_limits<std::size_t>::max() - kHeader ||
      (size > before && !admit(size - before))) {
    return nullptr;
  }
  auto* moved = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
  if (moved == nullptr) {
    return nullptr;
  }
  // Updated only after realloc succeeds; on failure the old block and its count stay.
  g_accounting.live = g_accounting.live - before + size;
  return record(moved, size);
}

void pdfCountedFree(void*, void* memory) {
  if (memory == nullptr) {
    return;
  }
  unsigned char* block = blockOf(memory);
  g_accounting.live -= sizeOf(block);
  std::free(block);
}

PdfMemoryBudget::PdfMemoryBudget(std::uint64_t bytes) {
  Accounting& a = g_accounting;
  a.open = true;
  a.bytes = bytes;
  // Saturates at the maximum when live + bytes wraps.
  a.ceiling = a.live + bytes < a.live ? std::numeric_limits<std::uint64_t>::max() : a.live + bytes;
  a.exhausted = false;
}

PdfMemoryBudget::~PdfMemoryBudget() {
  if (pdfContext() != nullptr) {
    // Frees the library's cached resources before the lock is released; skipped once the exit
    // handler has dropped the context.
    fz_empty_store(pdfContext());
  }
  g_accounting.open = false;
}

PdfAbortLink::PdfAbortLink(int& abort_flag) { g_accounting.abort_flag = &abort_flag; }

PdfAbortLink::~PdfAbortLink() { g_accounting.abort_flag = nullptr; }

void throwIfPdfMemoryExhausted(std::int32_t page_index) {
  if (!g_accounting.exhausted) {
    return;
  }
  const std::string needs = " needs more than " + std::to_string(g_accounting.bytes) + " bytes";
  throw std::invalid_argument(page_index >= 0 ? "PDF page " + std::to_string(page_index) + needs
                                              : "PDF library" + needs);
}

}  // namespace ravo
