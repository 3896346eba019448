#pragma once
// What one PDF may cost. A PDF of a few megabytes can describe work out of
// all proportion to its size (millions of operators, forms nested thousands
// deep, paths whose render needs gigabytes), and the pilot reads PDFs on one
// worker: every budget below ends the operation with a refusal
// (std::invalid_argument, the PDF's fault) instead of holding the worker or
// exhausting the service's memory. Nothing of a refused operation is kept.

#include <chrono>
#include <cstdint>

namespace ravo {

// The most operators and path points one page may hand to the reader, at
// every depth, forms and annotation appearances included: every operator
// counts ("q" and "Q" too), every point a path adds counts (a curve adds
// three, a rectangle four), and so does each appearance drawn. An extended
// graphics state counts once for "gs" and once for each entry the library
// applies from it. Past it: "PDF page <i> has more than 1000000 objects".
// Far above any drawing, far below what exhausts memory or takes minutes.
constexpr std::int64_t kMaxPdfPageOperations = 1000000;

// The deepest nesting of forms (and tiling patterns) a page may hold, in the
// content as drawn and in its resources as the library examines them when it
// opens the page (its cost there grows as the square of the depth). Past it:
// "PDF page <i> nests forms deeper than 64 levels".
constexpr int kMaxPdfFormDepth = 64;

// Limits that only tests change; the service always uses the defaults.
struct PdfLimits {
  // A page render not finished after this is abandoned with "PDF library
  // could not render PDF page <i>", at the library's next operator or
  // allocation. An A0 sheet at 300 DPI takes seconds.
  std::chrono::milliseconds render_time{20000};
  // The library's live allocations for one document, counted from when the
  // operation starts. Past it: "PDF page <i> needs more than <n> bytes", or
  // "PDF library needs more than <n> bytes" outside a page. A render at the
  // 200 million pixel cap (800 MB of bitmap) fits.
  std::uint64_t library_bytes = 2147483648ULL;
};

}  // namespace ravo
