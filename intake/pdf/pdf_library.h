#pragma once
// The thin layer over the PDF library (MuPDF): the one process-wide lock, the
// library's one-time start, documents read from memory, pages read into a
// PdfPageModel, and page rendering into a bitmap.
//
// Lock rule: everything here that touches the library (all but
// pdfErrorText and readPdfBytes) is used only while the calling thread holds
// pdfLibraryMutex(), from before ensurePdfLibraryInitialized() until after
// the last PdfBitmap, PdfPage and PdfDocument are destroyed; PdfOperation
// does that for a whole operation. The library itself is not thread-safe;
// the lock is what serialises it.
//
// Library errors never cross into C++ as anything but our own exceptions:
// each library call that can fail sits in a small C-style wrapper that
// catches the library's error and reports it back; the C++ side then throws.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "intake/pdf/pdf_limits.h"
#include "intake/pdf/pdf_memory_budget.h"
#include "intake/pdf/pdf_page_model.h"
#include "intake/raster/raster_image.h"

typedef struct pdf_document pdf_document;
typedef struct pdf_page pdf_page;
typedef struct fz_pixmap fz_pixmap;

namespace ravo {

// Non-recursive; no PDF operation calls another, so it is never taken twice
// by one thread.
std::mutex& pdfLibraryMutex();

// Starts the library once per process (later calls do nothing) and registers
// its release at process exit. Requires the lock.
void ensurePdfLibraryInitialized();

// The messages of the document-load failures, by code: 0 "success", 1
// "unknown error", 2 "file error", 3 "format error", 4 "password required or
// incorrect", 5 "unsupported security scheme", 6 "page error", else
// "unrecognized error code <n>".
std::string pdfErrorText(std::uint32_t code);

// The whole file, read before the document opens. Throws std::runtime_error
// "Cannot open PDF input: <path>" or "Failed while reading PDF input: <path>",
// and std::invalid_argument "PDF input is empty: <path>".
std::string readPdfBytes(const std::filesystem::path& path);

// Releases library handles; safe on null.
struct PdfLibraryDrop {
  void operator()(pdf_document* document) const;
  void operator()(pdf_page* page) const;
  void operator()(fz_pixmap* pixmap) const;
};

template <class Handle>
using PdfHandle = std::unique_ptr<Handle, PdfLibraryDrop>;

class PdfDocument {
 public:
  // The document reads from `bytes`, which therefore lives as long as it.
  PdfDocument(std::unique_ptr<const std::string> bytes, PdfHandle<pdf_document> document,
              std::int32_t page_count);

  // 0 for a document without pages.
  std::int32_t pageCount() const { return page_count_; }
  pdf_document* handle() const { return document_.get(); }

 private:
  std::unique_ptr<const std::string> bytes_;  // released after the document
  PdfHandle<pdf_document> document_;
  std::int32_t page_count_;
};

// Reads the file and opens it without a password. Throws the readPdfBytes
// failures, the memory budget's "PDF library needs more than <n> bytes", or
// std::invalid_argument "Cannot load PDF input '<path>': <error text>" with
// pdfErrorText's text for what the library reported.
PdfDocument loadPdfDocument(const std::filesystem::path& path);

// A rendered page: opaque white where the page draws nothing.
class PdfBitmap {
 public:
  explicit PdfBitmap(PdfHandle<fz_pixmap> pixmap);

  // Blue, green, red, alpha bytes. Throws std::runtime_error "PDF library
  // returned an invalid bitmap buffer" when the library's pixel layout is not
  // that.
  BgraRows rows() const;

 private:
  PdfHandle<fz_pixmap> pixmap_;
};

// Where the library puts the displayed page: its page space has the displayed
// page's top-left corner at `origin` and is `user_unit` times larger than
// points.
struct PdfPageFrame {
  double origin_x = 0.0;
  double origin_y = 0.0;
  double user_unit = 1.0;
};

class PdfPage {
 public:
  PdfPage(PdfHandle<pdf_page> page, PdfPageFrame frame, PdfPageModel model);

  const PdfPageModel& model() const { return model_; }

  // Draws the page, annotations included, into a new bitmap of the given
  // size at `dpi`: the model's page_to_points scaled by dpi / 72. A render
  // still running after `time_limit` is abandoned: std::invalid_argument "PDF
  // library could not render PDF page <index>". Throws the memory budget's
  // "PDF page <index> needs more than <n> bytes", and std::runtime_error "PDF
  // library could not allocate the page bitmap" or "PDF library could not
  // render PDF page <index>" for the library's own failures.
  PdfBitmap render(std::int32_t index, std::int32_t width_px, std::int32_t height_px, double dpi,
                   std::chrono::milliseconds time_limit = PdfLimits{}.render_time) const;

 private:
  PdfHandle<pdf_page> page_;
  PdfPageFrame frame_;
  PdfPageModel model_;
};

// The frame of every PDF operation: the lock, the started library, the
// memory budget of `limits` and the document read afresh from its file.
// Members go in reverse order, so the document closes before the budget and
// the budget before the lock is released, on every path.
class PdfOperation {
 public:
  explicit PdfOperation(const std::filesystem::path& path, const PdfLimits& limits = PdfLimits{});
  const PdfDocument& document() const { return document_; }

 private:
  std::lock_guard<std::mutex> lock_;
  PdfMemoryBudget budget_;
  PdfDocument document_;
};

// Throws std::out_of_range "PDF page index <index> is outside [0, <count>)".
void checkPdfPageIndex(std::int32_t index, std::int32_t page_count);

// Opens page `index` (0 <= index < pageCount()) and reads its content into a
// model, before any render of the page could start. Throws
// std::invalid_argument "PDF page <index> nests forms deeper than 64 levels"
// (its resources are checked before the library opens the page), "Cannot
// load PDF page <index>: page error" when the library cannot open or
// interpret it, the reader's refusals ("PDF page <index> has more than
// 1000000 objects", the nesting of forms as drawn) and the memory budget's
// "PDF page <index> needs more than <n> bytes", which wins over the others.
PdfPage loadPdfPage(const PdfDocument& document, std::int32_t index);

}  // namespace ravo
