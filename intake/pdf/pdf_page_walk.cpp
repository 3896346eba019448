/*
 * Turns a page model into pixel geometry. walkPdfPage builds a pixel frame from the DPI and the
 * page's point transform, then walkPageObject visits each object depth-first and passes each
 * form's matrix down, composed into the parent transform. Text objects become boxes clamped to the
 * raster. Paths become straight pieces with curves cut up, each piece tagged with a subpath number
 * from one counter shared by the whole walk. extractPdfPageVectors wraps this with the DPI check,
 * the document open and the page load, and times the call.
 */
#include "intake/pdf/pdf_page_walk.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "intake/pdf/pdf_document.h"
#include "intake/pdf/pdf_library.h"

namespace ravo {
namespace {

double squaredDistance(const PdfPoint& a, const PdfPoint& b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  return dx * dx + dy * dy;
}

// Pieces of 1e-6 pixels or less are never stored.
void emitPiece(const PdfPoint& from, const PdfPoint& to, std::int32_t subpath, bool fill,
               bool stroke, std::vector<PathSegment>& segments) {
  // 1e-12 is the square of 1e-6, so comparing squared distances needs no square root.
  if (squaredDistance(from, to) > 1e-12) {
    segments.push_back(PathSegment{from.x, from.y, to.x, to.y, subpath, fill, stroke});
  }
}

// In pixels: at most 64 pieces, at least 4, about one per 4 pixels of the
// control polygon.
void flattenBezier(const PdfPoint& p0, const PdfPoint& p1, const PdfPoint& p2, const PdfPoint& p3,
                   std::int32_t subpath, bool fill, bool stroke,
                   std::vector<PathSegment>& segments) {
  const double polygon = std::sqrt(squaredDistance(p0, p1)) + std::sqrt(squaredDistance(p1, p2)) +
                         std::sqrt(squaredDistance(p2, p3));
  // Example: a 100-pixel control polygon gives ceil(25) = 25 pieces, 10 pixels give 3 (raised to
  // 4), and 400 pixels give 100 (cut to 64).
  double pieces = std::ceil(0.25 * polygon);
  // The negated test also turns a NaN length into 4 before the int cast; std::min would pass the
  // NaN through.
  if (!(pieces >= 4.0)) {
    pieces = 4.0;
  }
  pieces = std::min(pieces, 64.0);
  const int n = static_cast<int>(pieces);
  PdfPoint previous = p0;
  for (int k = 1; k <= n; ++k) {
    // The last piece ends exactly at p3 instead of at the evaluated t = 1, so the next piece
    // starts from the same point.
    PdfPoint point = p3;
    if (k < n) {
      const double t = static_cast<double>(k) / n;
      const double u = 1.0 - t;
      const double w0 = u * u * u;
      const double w1 = 3.0 * u * u * t;
      const double w2 = 3.0 * u * t * t;
      const double w3 = t * t * t;
      point = PdfPoint{w0 * p0.x + w1 * p1.x + w2 * p2.x + w3 * p3.x,
                       w0 * p0.y + w1 * p1.y + w2 * p2.y + w3 * p3.y};
    }
    emitPiece(previous, point, subpath, fill, stroke, segments);
    previous = point;
  }
}

void walkText(const PdfPageObject& object, const PdfMatrix& parent, const PdfPixelFrame& frame,
              std::vector<TextItem>& texts) {
  std::string text = textObjectText(object);
  // Decoding runs first, so bad UTF-16 throws even when the object has no bounds.
  if (text.empty() || !object.bounds) {
    return;
  }
  const PdfRect& b = *object.bounds;
  // The negated test also drops boxes with NaN edges.
  if (!(b.left < b.right && b.bottom < b.top)) {
    return;
  }
  // The bounds already lie in the parent's space, so the object's own matrix is not applied here.
  const PdfRect pixels = transformRect(composeMatrices(frame.page_to_pixels, parent), b);
  // One pixel of margin, clamped to the raster.
  const double x0 = std::max(pixels.left - 1.0, 0.0);
  const double y0 = std::max(pixels.bottom - 1.0, 0.0);
  const double x1 = std::min(pixels.right + 1.0, static_cast<double>(frame.width_px));
  const double y1 = std::min(pixels.top + 1.0, static_cast<double>(frame.height_px));
  // A box wholly outside the raster collapses and is dropped. Example: pixels.left = 2000 on a
  // 1000-pixel raster gives x0 = 1999 and x1 = 1000.
  if (x1 - x0 > 0.0 && y1 - y0 > 0.0) {
    texts.push_back(TextItem{std::move(text), SourceBox{x0, y0, x1 - x0, y1 - y0}});
  }
}

}  // namespace

void flattenPathObject(const PdfPageObject& path, const PdfMatrix& parent,
                       const PdfMatrix& page_to_pixels, std::int32_t& subpath_counter,
                       std::vector<PathSegment>& segments) {
  // The path's matrix takes points into the parent's space, the parent into the page, and the
  // frame into pixels.
  const PdfMatrix to_pixels = composeMatrices(page_to_pixels, composeMatrices(parent, path.matrix));
  const bool fill = path.fill_mode != PdfFillMode::none;
  const bool stroke = path.stroke;
  std::optional<PdfPoint> current;
  std::optional<PdfPoint> start;
  std::vector<PdfPoint> pending;  // Bezier points after the current point
  // Stays -1 for pieces drawn before any move-to.
  std::int32_t subpath = -1;
  const auto incomplete = [] {
    return std::runtime_error("PDF library returned an incomplete Bezier path");
  };

  for (const PdfPathSegment& segment : path.segments) {
    const PdfPoint p = transformPoint(to_pixels, segment.x, segment.y);
    switch (segment.kind) {
      case PdfSegmentKind::move:
        if (!pending.empty()) {
          throw incomplete();
        }
        current = start = p;
        // Numbers are unique across all paths and forms of the page because the counter is shared.
        subpath = subpath_counter++;
        break;
      case PdfSegmentKind::line:
        if (!pending.empty()) {
          throw incomplete();
        }
        // A line with no current point only sets it, so there is no piece from the origin.
        if (current) {
          emitPiece(*current, p, subpath, fill, stroke, segments);
        }
        current = p;
        break;
      case PdfSegmentKind::bezier:
        if (!current) {
          throw std::runtime_error("PDF library returned a Bezier path without a start");
        }
        pending.push_back(p);
        // The curve is flattened only once its third point arrives; until then the points wait in
        // pending.
        if (pending.size() == 3) {
          flattenBezier(*current, pending[0], pending[1], pending[2], subpath, fill, stroke,
                        segments);
          current = pending[2];
          pending.clear();
        }
        break;
      default:
        throw std::runtime_error("PDF library returned an unknown vector path segment type");
    }
    if (segment.close) {
      if (!pending.empty()) {
        throw std::runtime_error("PDF library closed an incomplete Bezier path");
      }
      // The closing piece is drawn only when the subpath is not already back at its start. Moving
      // current to start lets a following line continue from there.
      if (current && start && squaredDistance(*current, *start) > 1e-12) {
        emitPiece(*current, *start, subpath, fill, stroke, segments);
        current = start;
      }
    }
  }
  // A path that ends partway through a curve is refused, not truncated.
  if (!pending.empty()) {
    throw incomplete();
  }
}

void walkPageObject(const PdfPageObject& object, const PdfMatrix& parent,
                    const PdfPixelFrame& frame, std::int32_t& subpath_counter,
                    std::vector<TextItem>& texts, std::vector<PathSegment>& segments) {
  switch (object.kind) {
    case PdfObjectKind::text:
      walkText(object, parent, frame, texts);
      return;
    case PdfObjectKind::path:
      flattenPathObject(object, parent, frame.page_to_pixels, subpath_counter, segments);
      return;
    case PdfObjectKind::form: {
      // Each nesting level composes its matrix under its parent's, so forms inside forms
      // accumulate their transforms.
      const PdfMatrix inner = composeMatrices(parent, object.matrix);
      for (const PdfPageObject& child : object.children) {
        walkPageObject(child, inner, frame, subpath_counter, texts, segments);
      }
      return;
    }
    case PdfObjectKind::image:
    case PdfObjectKind::shading:
      return;
  }
  // Reached only for a value outside the named kinds, since every case returns.
  throw std::logic_error("Unknown PdfObjectKind value");
}

PdfPageVectors walkPdfPage(const PdfPageModel& page, const PdfPageInfo& info, double dpi) {
  PdfPageVectors vectors;
  vectors.page = info;
  vectors.width_px = pdfPixelSize(info.width_pt, dpi);
  vectors.height_px = pdfPixelSize(info.height_pt, dpi);
  vectors.dpi = dpi;
  const double scale = dpi / 72.0;
  // Example: at 144 DPI the scale is 2, so the displayed-page point (10, 20) becomes pixel (20,
  // 40).
  const PdfPixelFrame frame{
      composeMatrices(PdfMatrix{scale, 0.0, 0.0, scale, 0.0, 0.0}, page.page_to_points),
      vectors.width_px, vectors.height_px};
  // A negative count reserves nothing.
  vectors.texts.reserve(static_cast<std::size_t>(std::max(info.text_objects, 0)));
  std::int32_t subpath_counter = 0;
  for (const PdfPageObject& object : page.objects) {
    // Top-level objects live in the default user space, so their parent transform is the identity.
    walkPageObject(object, PdfMatrix{}, frame, subpath_counter, vectors.texts, vectors.segments);
  }
  return vectors;
}

PdfPageVectors extractPdfPageVectors(const std::filesystem::path& path, std::int32_t page_index,
                                     double dpi, const PdfLimits& limits) {
  // isfinite rejects NaN and infinities before the range test.
  if (!std::isfinite(dpi) || dpi < 36.0 || dpi > 600.0) {
    throw std::invalid_argument("PDF text coordinate DPI must be between 36 and 600");
  }
  // Timing starts after the DPI check, so lock waiting, the open and the load count toward
  // elapsed_ms.
  const auto started = std::chrono::steady_clock::now();
  const PdfOperation operation(path, limits);
  checkPdfPageIndex(page_index, operation.document().pageCount());
  const PdfPage page = loadPdfPage(operation.document(), page_index);
  PdfPageVectors vectors = walkPdfPage(
      page.model(), summarizePdfPage(page.model(), static_cast<std::uint32_t>(page_index)), dpi);
  vectors.elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return vectors;
}

}  // namespace ravo
