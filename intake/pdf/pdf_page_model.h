#pragma once
// One PDF page as the PDF layer reads it from the page's content stream, as
// plain values: what the page facts and the vector walk are computed from.
// Nothing here calls the PDF library, so synthetic pages can be built in
// code.
//
// One object per show-text operator (Tj, TJ, ', "), per painted path, per
// image (XObject or inline) and per shading; a form XObject is one object
// holding its own objects. Each object lives in the space of its parent: the
// page's default user space at the top, the form's own space inside a form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ravo {

// (a, b, c, d, e, f) maps (x, y) to (a x + c y + e, b x + d y + f).
struct PdfMatrix {
  double a = 1.0;
  double b = 0.0;
  double c = 0.0;
  double d = 1.0;
  double e = 0.0;
  double f = 0.0;
};

struct PdfPoint {
  double x = 0.0;
  double y = 0.0;
};

// The transform that applies `inner` first and then `outer` ("outer after
// inner"): a point of a child with matrix F in a space with matrix M reaches
// the page through composeMatrices(M, F).
PdfMatrix composeMatrices(const PdfMatrix& outer, const PdfMatrix& inner);

PdfPoint transformPoint(const PdfMatrix& matrix, double x, double y);

// left <= right and bottom <= top once set.
struct PdfRect {
  double left = 0.0;
  double bottom = 0.0;
  double right = 0.0;
  double top = 0.0;
};

// The axis-aligned box around the rectangle's four corners under `matrix`.
PdfRect transformRect(const PdfMatrix& matrix, const PdfRect& rect);

enum class PdfObjectKind { text, path, image, shading, form };

enum class PdfSegmentKind { line = 0, bezier = 1, move = 2 };

// One point of a path in the path's own space. A Bezier curve is three
// consecutive bezier points (two controls, then the end). `close` marks the
// point after which the subpath is closed back to its start.
struct PdfPathSegment {
  PdfSegmentKind kind = PdfSegmentKind::move;
  double x = 0.0;
  double y = 0.0;
  bool close = false;
};

enum class PdfFillMode { none = 0, even_odd = 1, winding = 2 };

struct PdfPageObject {
  PdfObjectKind kind = PdfObjectKind::path;
  // Into the parent's space. A path: the transformation in force when it was
  // painted. A form: its /Matrix, then the transformation in force at its Do.
  // Identity for the other kinds.
  PdfMatrix matrix;

  // Text: the render mode 0 to 7 (3 invisible, 7 clip only), -1 when the
  // content gave another value; the UTF-16 units of the font's Unicode
  // mapping, U+FFFD for a character it does not map; the union of the shown
  // glyphs' boxes in the parent's space, none when no glyph was shown.
  std::int32_t render_mode = 0;
  std::u16string text;
  std::optional<PdfRect> bounds;

  // Path: its points in order and how it is painted.
  std::vector<PdfPathSegment> segments;
  PdfFillMode fill_mode = PdfFillMode::none;
  bool stroke = false;

  // Form: its objects in content order.
  std::vector<PdfPageObject> children;
};

struct PdfPageModel {
  // The page as displayed (crop box, /Rotate applied), in points, /UserUnit
  // not applied.
  double width_pt = 0.0;
  double height_pt = 0.0;
  // From the page's default user space to points of the displayed page: x to
  // the right, y downwards from its top-left corner. Times DPI / 72 this is
  // the transform of the rendered preview.
  PdfMatrix page_to_points;
  std::vector<PdfPageObject> objects;  // top level, content order
};

// The text of a text object as UTF-8: the units up to the first zero unit,
// surrogate pairs joined. Throws std::runtime_error "PDF text contains an
// incomplete UTF-16 surrogate pair" (a high surrogate at the end), "... an
// invalid UTF-16 surrogate pair" (a high surrogate before another unit) or
// "... an unmatched UTF-16 low surrogate".
std::string textObjectText(const PdfPageObject& object);

// Standard UTF-8 of one code point (1 byte below 0x80, 2 below 0x800, 3 below
// 0x10000, else 4).
void appendUtf8(std::string& out, std::uint32_t code_point);

}  // namespace ravo
