#pragma once
// The vector walk: one PDF page as plain geometry in pixels of its preview
// rendered at the same DPI (x to the right, y downwards from the top-left
// corner; /Rotate, the crop box's offset and the resolution applied exactly
// as the render applies them). Text objects become boxed text items, paths
// become straight pieces with Bezier curves flattened.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "intake/pdf/pdf_limits.h"
#include "intake/pdf/pdf_page_model.h"
#include "intake/vector/pdf_page_vectors.h"

namespace ravo {

// Throws std::invalid_argument "PDF text coordinate DPI must be between 36
// and 600" before anything else, std::out_of_range "PDF page index <i> is
// outside [0, <count>)", the document and page failures of pdf_library.h and
// pdf_document.h, and walkPdfPage's failures. Holds the PDF lock while the
// document is open; `limits` (tests only) as for inspectPdf.
PdfPageVectors extractPdfPageVectors(const std::filesystem::path& path, std::int32_t page_index,
                                     double dpi, const PdfLimits& limits = PdfLimits{});

// Where the walk puts its pixels: the page's default user space into pixels,
// and the raster that text boxes are clamped to.
struct PdfPixelFrame {
  PdfMatrix page_to_pixels;
  std::int32_t width_px = 0;
  std::int32_t height_px = 0;
};

// The walk over a page already read; `elapsed_ms` stays 0. Throws
// pdfPixelSize's refusal, textObjectText's failures and the
// std::runtime_error texts of flattenPathObject.
PdfPageVectors walkPdfPage(const PdfPageModel& page, const PdfPageInfo& info, double dpi);

// One object in a space whose transform into the page is `parent`, and for a
// form everything inside it. `subpath_counter` numbers the page's move-to
// points in walk order.
void walkPageObject(const PdfPageObject& object, const PdfMatrix& parent,
                    const PdfPixelFrame& frame, std::int32_t& subpath_counter,
                    std::vector<TextItem>& texts, std::vector<PathSegment>& segments);

// Flattens a path object into pieces. Throws std::runtime_error "PDF library
// returned an incomplete Bezier path" (a move-to, line-to or the end before
// a curve's third point), "PDF library closed an incomplete Bezier path",
// "PDF library returned a Bezier path without a start" and "PDF library
// returned an unknown vector path segment type".
void flattenPathObject(const PdfPageObject& path, const PdfMatrix& parent,
                       const PdfMatrix& page_to_pixels, std::int32_t& subpath_counter,
                       std::vector<PathSegment>& segments);

}  // namespace ravo
