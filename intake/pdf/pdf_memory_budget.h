#pragma once
// The PDF library's memory, counted. The library allocates through the three
// functions below, which keep every block's size and refuse an allocation
// that would take the library's live bytes past the budget of the operation
// in progress. The library turns a refusal into its own out-of-memory error;
// the refusal is also remembered, so the operation ends with the budget's
// message even where the library would swallow the error and go on.
//
// Everything here is process-wide state used only while the calling thread
// holds pdfLibraryMutex(), like the library itself.

#include <cstddef>
#include <cstdint>

namespace ravo {

// The library's malloc, realloc and free. Outside a budget nothing is
// refused.
void* pdfCountedMalloc(void* user, std::size_t size);
void* pdfCountedRealloc(void* user, void* block, std::size_t size);
void pdfCountedFree(void* user, void* block);

// The budget of one operation: while it lives, the library may hold at most
// `bytes` more than it held when the budget opened. Closing it empties the
// library's cache of decoded resources, which belong to the operation's
// document and serve no later one. One at a time.
class PdfMemoryBudget {
 public:
  explicit PdfMemoryBudget(std::uint64_t bytes);
  ~PdfMemoryBudget();

  PdfMemoryBudget(const PdfMemoryBudget&) = delete;
  PdfMemoryBudget& operator=(const PdfMemoryBudget&) = delete;
};

// Links the budget with a library cookie's abort field while it lives. A
// refusal sets the flag, so the library stops interpreting content at its
// next operator instead of failing at every one that follows; and once the
// flag is set (by a refusal, a failure of ours or a watchdog on another
// thread) every allocation is refused without counting as exhaustion, so
// the library also gives up inside one long drawing operation at its next
// allocation. Not nested.
class PdfAbortLink {
 public:
  explicit PdfAbortLink(int& abort_flag);
  ~PdfAbortLink();

  PdfAbortLink(const PdfAbortLink&) = delete;
  PdfAbortLink& operator=(const PdfAbortLink&) = delete;
};

// Throws std::invalid_argument "PDF page <page_index> needs more than <n>
// bytes", or "PDF library needs more than <n> bytes" for a negative index,
// when an allocation was refused since the budget opened. Called after each
// piece of library work, before its own failure is read: the refusal is
// what made it fail.
void throwIfPdfMemoryExhausted(std::int32_t page_index);

}  // namespace ravo
