/*
 * Summarises the pages of a PDF and renders one page into rows for a caller. Each public entry
 * opens the file through a PdfOperation and does all its page loading, summarising and rendering
 * while that object lives. summarizePdfPage walks the page model's objects. It counts each object
 * by kind and flags invisible or undecodable texts, descending into forms. renderPdfPageRows
 * checks the DPI, then the page index, then derives the pixel size from the page summary and
 * checks it against the pixel limit before rendering.
 */
#include "intake/pdf/pdf_document.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "intake/pdf/pdf_library.h"

namespace ravo {
namespace {

// In PDF text render modes, 3 neither fills nor strokes and 7 only adds to the clipping path, so
// neither paints glyphs.
bool isInvisibleRenderMode(std::int32_t mode) { return mode == 3 || mode == 7; }

// Invisible and undecodable texts, at any depth.
void checkTextObject(const PdfPageObject& object, PdfPageInfo& info) {
  if (object.kind == PdfObjectKind::text) {
    if (isInvisibleRenderMode(object.render_mode)) {
      ++info.invisible_text_objects;
    }
    const std::string text = textObjectText(object);
    // The bytes are the UTF-8 form of U+FFFD, the replacement character. A text is undecodable
    // when it is empty, holds that character, or has render mode -1. A single text can count as
    // both invisible and undecodable.
    if (text.empty() || text.find("\xEF\xBF\xBD") != std::string::npos ||
        object.render_mode == -1) {
      ++info.undecodable_text_objects;
    }
  } else if (object.kind == PdfObjectKind::form) {
    for (const PdfPageObject& child : object.children) {
      checkTextObject(child, info);
    }
  }
}

// By kind; a form counts what it holds, at any depth, and not itself.
void countObject(const PdfPageObject& object, PdfPageInfo& info) {
  switch (object.kind) {
    case PdfObjectKind::text:
      ++info.text_objects;
      return;
    case PdfObjectKind::path:
      ++info.path_objects;
      return;
    case PdfObjectKind::image:
      ++info.image_objects;
      return;
    case PdfObjectKind::form:
      for (const PdfPageObject& child : object.children) {
        countObject(child, info);
      }
      return;
    case PdfObjectKind::shading:
      ++info.other_objects;
      return;
  }
  // Reached only for a value outside the listed enumerators, since every case returns.
  throw std::logic_error("Unknown PdfObjectKind value");
}

void checkRenderSize(std::int32_t width_px, std::int32_t height_px, std::int32_t page_index,
                     const std::filesystem::path& path) {
  // Widening before multiplying keeps, for example, 50000 x 50000 = 2.5e9 from overflowing 32
  // bits.
  const auto pixels = static_cast<std::uint64_t>(width_px) * static_cast<std::uint64_t>(height_px);
  if (pixels > kMaxRasterPixels) {
    throw std::invalid_argument("PDF page " + std::to_string(page_index) + " would render to " +
                                std::to_string(width_px) + " x " + std::to_string(height_px) +
                                " pixels, more than the " + std::to_string(kMaxRasterPixels) +
                                " pixel limit: " + path.string());
  }
}

std::int32_t requirePages(const PdfDocument& document, const std::filesystem::path& path) {
  if (document.pageCount() <= 0) {
    throw std::invalid_argument("PDF input contains no pages: " + path.string());
  }
  return document.pageCount();
}

}  // namespace

std::int32_t pdfPixelSize(double points, double dpi) {
  // An A4 width of 595.28 pt at 150 dpi gives 89292 / 72 = 1240.17, which rounds up to 1241
  // pixels. The check below rejects NaN, zero or negative sizes, and results too large for int32.
  const double pixels = std::ceil(points * dpi / 72.0);
  if (!std::isfinite(pixels) || pixels < 1.0 || pixels > 2147483647.0) {
    throw std::invalid_argument("Requested PDF raster dimensions are outside integer range");
  }
  return static_cast<std::int32_t>(pixels);
}

PdfPageInfo summarizePdfPage(const PdfPageModel& page, std::uint32_t index) {
  // The negated comparisons make NaN sizes fail as well.
  if (!(page.width_pt > 0.0) || !(page.height_pt > 0.0)) {
    throw std::invalid_argument("PDF page " + std::to_string(index) + " has invalid dimensions");
  }
  PdfPageInfo info;
  info.page_index = index;
  info.width_pt = page.width_pt;
  info.height_pt = page.height_pt;
  // Counts only top-level objects, so a form counts as one here, while the per-kind counters look
  // inside forms.
  info.object_count = static_cast<std::int32_t>(page.objects.size());
  for (const PdfPageObject& object : page.objects) {
    checkTextObject(object, info);
    countObject(object, info);
  }
  // Images and shadings alone do not make a page count as vector content.
  info.has_vector_content = info.path_objects > 0 || info.text_objects > 0;
  return info;
}

std::int32_t countPdfPages(const std::filesystem::path& path, const PdfLimits& limits) {
  const PdfOperation operation(path, limits);
  return requirePages(operation.document(), path);
}

PdfInspection inspectPdf(const std::filesystem::path& path, const PdfLimits& limits) {
  const PdfOperation operation(path, limits);
  const std::int32_t page_count = requirePages(operation.document(), path);
  PdfInspection inspection;
  inspection.page_count = page_count;
  inspection.pages.reserve(static_cast<std::size_t>(page_count));
  for (std::int32_t i = 0; i < page_count; ++i) {
    // Each page is released at the end of its iteration, so only one page is held at a time.
    const PdfPage page = loadPdfPage(operation.document(), i);
    inspection.pages.push_back(summarizePdfPage(page.model(), static_cast<std::uint32_t>(i)));
    inspection.any_vector_content =
        inspection.any_vector_content || inspection.pages.back().has_vector_content;
  }
  return inspection;
}

PdfPageInfo renderPdfPageRows(const std::filesystem::path& path, std::int32_t page_index,
                              double dpi, const PdfRowsUse& use, const PdfLimits& limits) {
  // Checked before the file is opened, so a bad DPI never reads the file.
  if (!std::isfinite(dpi) || dpi < 36.0 || dpi > 600.0) {
    throw std::invalid_argument("PDF raster DPI must be between 36 and 600");
  }
  const PdfOperation operation(path, limits);
  checkPdfPageIndex(page_index, operation.document().pageCount());
  const PdfPage page = loadPdfPage(operation.document(), page_index);
  const PdfPageInfo info = summarizePdfPage(page.model(), static_cast<std::uint32_t>(page_index));
  const std::int32_t width_px = pdfPixelSize(info.width_pt, dpi);
  const std::int32_t height_px = pdfPixelSize(info.height_pt, dpi);
  // Refuses the page before PdfPage::render allocates any bitmap.
  checkRenderSize(width_px, height_px, page_index, path);
  const PdfBitmap bitmap = page.render(page_index, width_px, height_px, dpi, limits.render_time);
  // The rows belong to `bitmap`, so `use` must run within this scope, before the bitmap and the
  // operation are destroyed.
  use(info, bitmap.rows());
  return info;
}

}  // namespace ravo
