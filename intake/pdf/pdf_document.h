#pragma once
// PDF drawings: the facts of every page that the pilot workflow routes on,
// and one page rendered into a bitmap (pdf_preview.h saves it as a PNG).
//
// Each call reads the file afresh and holds the process-wide PDF lock from
// before the file is read until the document is closed; the argument checks
// run before the lock. Calls on different threads are serialised, never
// mixed. Every failure is an exception carrying the user-visible text; no
// partial result is returned. Each call spends within the budgets of
// pdf_limits.h (`limits`: tests only) and refuses a PDF that passes one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "intake/pdf/pdf_limits.h"
#include "intake/pdf/pdf_page_model.h"
#include "intake/raster/raster_image.h"
#include "intake/vector/pdf_page_vectors.h"

namespace ravo {

struct PdfInspection {
  std::int32_t page_count = 0;  // at least 1
  bool any_vector_content = false;
  std::vector<PdfPageInfo> pages;  // page order
};

// The number of pages, read without loading any of them: a file of
// thousands of pages is turned away at the cost of opening it. Throws the
// document-load failures of pdf_library.h and std::invalid_argument "PDF
// input contains no pages: <path>", as inspectPdf does.
std::int32_t countPdfPages(const std::filesystem::path& path,
                           const PdfLimits& limits = PdfLimits{});

// Throws the document-load failures of pdf_library.h, std::invalid_argument
// "PDF input contains no pages: <path>", loadPdfPage's failures for each
// page in turn and summarizePdfPage's failures.
PdfInspection inspectPdf(const std::filesystem::path& path, const PdfLimits& limits = PdfLimits{});

// Renders one page at `dpi` (36 to 600), white where the page draws
// nothing, and hands its rows to `use` while the bitmap lives, with the PDF
// lock held (`use` must not call into the PDF layer). Returns the page's
// facts. Throws std::invalid_argument "PDF raster DPI must be between 36 and
// 600" before anything else, std::out_of_range "PDF page index <i> is
// outside [0, <count>)", loadPdfPage's failures, pdfPixelSize's refusal,
// std::invalid_argument "PDF page <i> would render to <w> x <h> pixels, more
// than the 200000000 pixel limit: <path>" before any bitmap is allocated,
// the library, bitmap and time-out failures of PdfPage::render, and what
// `use` throws.
using PdfRowsUse = std::function<void(const PdfPageInfo& page, const BgraRows& rows)>;
PdfPageInfo renderPdfPageRows(const std::filesystem::path& path, std::int32_t page_index,
                              double dpi, const PdfRowsUse& use,
                              const PdfLimits& limits = PdfLimits{});

// ceil(points * dpi / 72). Throws std::invalid_argument "Requested PDF raster
// dimensions are outside integer range" for a result that is not finite,
// below 1 or above 2147483647.
std::int32_t pdfPixelSize(double points, double dpi);

// The facts of one page read into a model. Throws std::invalid_argument "PDF
// page <index> has invalid dimensions" for a size not above 0, and
// textObjectText's failures for a text it cannot decode.
PdfPageInfo summarizePdfPage(const PdfPageModel& page, std::uint32_t index);

}  // namespace ravo
