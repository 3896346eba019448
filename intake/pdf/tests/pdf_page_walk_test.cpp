/*
 * Tests the PDF page walk at two levels. First, hand-built page models go through
 * flattenPathObject and walkPdfPage. These tests fix how path points become pixel-space pieces
 * with subpath numbers, how Bezier curves are cut, which malformed paths are refused, and how text
 * boxes are mapped through forms, grown and clamped. Second, fixture PDFs written to a temporary
 * directory go through extractPdfPageVectors, and the rendered preview serves as the reference for
 * where text and lines really land. The counter passed by reference to flattenPathObject is what
 * numbers subpaths across path objects.
 */
#include "intake/pdf/pdf_page_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "intake/pdf/pdf_document.h"
#include "intake/pdf/pdf_preview.h"
#include "intake/raster/raster_image.h"
#include "tests/fixtures/pdf/pdf_fixture_sheets.h"
#include "tests/fixtures/vector/page_vectors_fixture.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::expectBox;
using test_support::TempDir;
using test_support::thrownMessage;

using Kind = PdfSegmentKind;

// The close flag marks a point after which the walk adds a piece back to the subpath's start.
PdfPathSegment point(Kind kind, double x, double y, bool close = false) {
  return PdfPathSegment{kind, x, y, close};
}

// The defaults give an unfilled, stroked path, so callers name fill and stroke only when a test
// depends on them.
PdfPageObject pathObject(std::vector<PdfPathSegment> segments, PdfFillMode fill = PdfFillMode::none,
                         bool stroke = true) {
  PdfPageObject object;
  object.kind = PdfObjectKind::path;
  object.segments = std::move(segments);
  object.fill_mode = fill;
  object.stroke = stroke;
  return object;
}

PdfPageObject textObject(std::u16string text, std::optional<PdfRect> bounds) {
  PdfPageObject object;
  object.kind = PdfObjectKind::text;
  object.text = std::move(text);
  object.bounds = bounds;
  return object;
}

// Flattened in a space where points are pixels.
std::vector<PathSegment> flatten(const PdfPageObject& path, std::int32_t& counter) {
  std::vector<PathSegment> pieces;
  // Default-constructed parent and pixel matrices must act as identity, because the tests below
  // expect coordinates to come back unchanged.
  flattenPathObject(path, PdfMatrix{}, PdfMatrix{}, counter, pieces);
  return pieces;
}

std::vector<PathSegment> flatten(const PdfPageObject& path) {
  // Starting at zero makes the first subpath after a move number 0.
  std::int32_t counter = 0;
  return flatten(path, counter);
}

void expectPiece(const PathSegment& piece, double x1, double y1, double x2, double y2,
                 std::int32_t subpath) {
  EXPECT_DOUBLE_EQ(piece.x1, x1);
  EXPECT_DOUBLE_EQ(piece.y1, y1);
  EXPECT_DOUBLE_EQ(piece.x2, x2);
  EXPECT_DOUBLE_EQ(piece.y2, y2);
  EXPECT_EQ(piece.subpath, subpath);
}

TEST(FlattenPathObject, ClosedRectangleGivesFourPiecesOfOneSubpath) {
  // A non-zero start shows two things: pieces take the counter's current value, and one subpath
  // advances it by exactly one, from 3 to 4.
  std::int32_t counter = 3;
  const std::vector<PathSegment> pieces =
      flatten(pathObject({point(Kind::move, 0, 0), point(Kind::line, 10, 0),
                          point(Kind::line, 10, 10), point(Kind::line, 0, 10, true)},
                         PdfFillMode::even_odd, false),
              counter);
  ASSERT_EQ(pieces.size(), 4u);
  expectPiece(pieces[0], 0, 0, 10, 0, 3);
  expectPiece(pieces[2], 10, 10, 0, 10, 3);
  expectPiece(pieces[3], 0, 10, 0, 0, 3);  // the closing piece
  EXPECT_EQ(counter, 4);
  // The even-odd fill mode makes the pieces filled, and stroke false is carried onto the closing
  // piece too.
  EXPECT_TRUE(pieces[3].fill);
  EXPECT_FALSE(pieces[3].stroke);
}

TEST(FlattenPathObject, RepeatedPointsAndPiecesBeforeTheFirstMove) {
  // Lines before any move still give pieces, tagged subpath -1, and they do not advance the
  // counter. A line to the point already reached gives no piece, both right after the move and
  // just before the close. The close still adds (6, 5) back to (5, 5).
  const std::vector<PathSegment> pieces = flatten(pathObject(
      {point(Kind::line, 1, 1), point(Kind::line, 2, 1), point(Kind::move, 5, 5),
       point(Kind::line, 5, 5), point(Kind::line, 6, 5), point(Kind::line, 6, 5, true)}));
  ASSERT_EQ(pieces.size(), 3u);
  expectPiece(pieces[0], 1, 1, 2, 1, -1);
  expectPiece(pieces[1], 5, 5, 6, 5, 0);
  expectPiece(pieces[2], 6, 5, 5, 5, 0);
}

TEST(FlattenPathObject, CurvesCostAPieceEveryFourPixelsWithinFourToSixtyFour) {
  struct Case {
    double scale;  // of the 120-pixel control polygon below
    std::size_t pieces;
  };
  // At scale 1 the control polygon (0,0)-(40,0)-(40,40)-(80,40) is 120 pixels long, giving 120 / 4
  // = 30 pieces. At 10 pixels the count would be 2.5 and is raised to 4. At 1000 pixels it would
  // be 250 and is cut to 64.
  for (const Case& c : {Case{1.0, 30}, Case{10.0 / 120.0, 4}, Case{1000.0 / 120.0, 64}}) {
    SCOPED_TRACE(c.scale);
    const double k = c.scale;
    const std::vector<PathSegment> pieces = flatten(
        pathObject({point(Kind::move, 0, 0), point(Kind::bezier, 40 * k, 0),
                    point(Kind::bezier, 40 * k, 40 * k), point(Kind::bezier, 80 * k, 40 * k)}));
    ASSERT_EQ(pieces.size(), c.pieces);
    EXPECT_EQ(pieces.back().x2, 80 * k);  // exactly the end point
    EXPECT_EQ(pieces.back().y2, 40 * k);
    // Neighbouring pieces share end points exactly, so the flattened curve has no gaps.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].x1, pieces[i - 1].x2);
      EXPECT_EQ(pieces[i].y1, pieces[i - 1].y2);
    }
    // Half way along the parameter the cubic is at (40, 20), scaled.
    if (c.pieces % 2 == 0) {
      // B(1/2) = (P0 + 3 P1 + 3 P2 + P3) / 8, which at scale 1 is ((0 + 120 + 120 + 80) / 8, (0 +
      // 0 + 120 + 40) / 8) = (40, 20). All three piece counts here are even, so the piece ending
      // the first half must end exactly at that parameter.
      EXPECT_NEAR(pieces[c.pieces / 2 - 1].x2, 40 * k, 1e-9);
      EXPECT_NEAR(pieces[c.pieces / 2 - 1].y2, 20 * k, 1e-9);
    }
  }
}

TEST(FlattenPathObject, MalformedPathsAreRefused) {
  // Bezier points come in threes after a current point; this helper makes points at height 1 so
  // that only x varies.
  const auto bezier = [](double x) { return point(Kind::bezier, x, 1); };
  struct Case {
    const char* name;
    std::vector<PdfPathSegment> segments;
    std::string message;
  };
  // A close flag is accepted only on a curve's third point, and a curve needs a current point
  // before it. A move, a line or the end of the path inside a curve is refused. A kind value
  // outside the enum is refused rather than skipped.
  const std::vector<Case> cases = {
      {"close on the first control",
       {point(Kind::move, 0, 0), point(Kind::bezier, 1, 1, true), bezier(2), bezier(3)},
       "PDF library closed an incomplete Bezier path"},
      {"close on the second control",
       {point(Kind::move, 0, 0), bezier(1), point(Kind::bezier, 2, 1, true), bezier(3)},
       "PDF library closed an incomplete Bezier path"},
      {"curve without a start",
       {bezier(1), bezier(2), bezier(3)},
       "PDF library returned a Bezier path without a start"},
      {"move inside a curve",
       {point(Kind::move, 0, 0), bezier(1), point(Kind::move, 5, 5)},
       "PDF library returned an incomplete Bezier path"},
      {"line inside a curve",
       {point(Kind::move, 0, 0), bezier(1), bezier(2), point(Kind::line, 5, 5)},
       "PDF library returned an incomplete Bezier path"},
      {"path ends inside a curve",
       {point(Kind::move, 0, 0), bezier(1), bezier(2)},
       "PDF library returned an incomplete Bezier path"},
      {"unknown kind",
       {point(Kind::move, 0, 0), point(static_cast<Kind>(7), 1, 1)},
       "PDF library returned an unknown vector path segment type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { flatten(pathObject(c.segments)); }),
              c.message);
  }
}

TEST(FlattenPathObject, PointsGoThroughThePathParentAndPixelTransforms) {
  PdfPageObject path = pathObject({point(Kind::move, 1, 1), point(Kind::line, 2, 1)});
  // The order is the path's matrix, then the parent, then the pixel transform. For the end point
  // (2, 1) that gives x = 3 * (4 + 10) = 42 and y = 300 - 3 * 22 = 234.
  path.matrix = PdfMatrix{2, 0, 0, 2, 0, 0};
  const PdfMatrix parent{1, 0, 0, 1, 10, 20};
  const PdfMatrix to_pixels{3, 0, 0, -3, 0, 300};
  std::int32_t counter = 0;
  std::vector<PathSegment> pieces;
  flattenPathObject(path, parent, to_pixels, counter, pieces);
  ASSERT_EQ(pieces.size(), 1u);
  expectPiece(pieces[0], 36, 234, 42, 234, 0);  // ((1,1)*2 + (10,20)) * 3, flipped
}

// A Letter page at 72 DPI read into a model: points are pixels, y flipped.
PdfPageModel letterModel(std::vector<PdfPageObject> objects) {
  PdfPageModel model;
  model.width_pt = 612;
  model.height_pt = 792;
  // Maps PDF user space to top-down points: y becomes 792 - y and x is unchanged.
  model.page_to_points = PdfMatrix{1, 0, 0, -1, 0, 792};
  model.objects = std::move(objects);
  return model;
}

PdfPageVectors walk(const PdfPageModel& model, double dpi = 72.0) {
  // walkPdfPage takes a summary of page 0 of the same model alongside the model itself.
  return walkPdfPage(model, summarizePdfPage(model, 0), dpi);
}

TEST(WalkPdfPage, PageCornersLandOnTheRasterCorners) {
  // At 300 DPI one point is 300 / 72 pixels, so 612 by 792 points become 2550 by 3300 pixels. The
  // page's top left (0, 792) maps to pixel (0, 0) and its bottom right (612, 0) to (2550, 3300).
  const PdfPageVectors vectors = walk(
      letterModel({pathObject({point(Kind::move, 0, 792), point(Kind::line, 612, 0)})}), 300.0);
  EXPECT_EQ(vectors.width_px, 2550);
  EXPECT_EQ(vectors.height_px, 3300);
  EXPECT_EQ(vectors.dpi, 300.0);
  ASSERT_EQ(vectors.segments.size(), 1u);
  expectPiece(vectors.segments[0], 0, 0, 2550, 3300, 0);
}

TEST(WalkPdfPage, SubpathsCountAcrossPathObjectsInWalkOrder) {
  // The text object between the two paths takes no subpath number, so the second path's piece is
  // subpath 1.
  const PdfPageVectors vectors = walk(letterModel({
      pathObject({point(Kind::move, 0, 0), point(Kind::line, 1, 0)}),
      textObject(u"7", PdfRect{10, 10, 20, 20}),
      pathObject({point(Kind::move, 0, 5), point(Kind::line, 1, 5)}),
  }));
  ASSERT_EQ(vectors.segments.size(), 2u);
  EXPECT_EQ(vectors.segments[0].subpath, 0);
  EXPECT_EQ(vectors.segments[1].subpath, 1);
  ASSERT_EQ(vectors.texts.size(), 1u);
}

TEST(WalkPdfPage, TextBoxesAreFormMappedGrownAndClamped) {
  PdfPageObject form;
  form.kind = PdfObjectKind::form;
  // The form text {0, 0, 10, 5} lands at (100, 100) to (120, 110). Flipped against 792 that is y
  // 682 to 692, and one pixel of growth on each side gives {99, 681, 22, 12}.
  form.matrix = PdfMatrix{2, 0, 0, 2, 100, 100};
  form.children.push_back(textObject(u"12", PdfRect{0, 0, 10, 5}));
  // The copy is taken while the form holds only the "12" text, so the nested form has one child
  // and the outer form ends with two.
  PdfPageObject nested = form;
  nested.matrix = PdfMatrix{1, 0, 0, 1, 250, 0};  // on the page: (600, 100) to (620, 110)
  form.children.push_back(nested);
  // Of the remaining objects only "edge" gives a text item. The empty text, the zero-width box,
  // the text with no bounds and the box lying wholly right of x = 612 are all dropped.
  const PdfPageVectors vectors = walk(letterModel({
      form,
      textObject(u"edge", PdfRect{-5, 780, 5, 800}),
      textObject(u"", PdfRect{0, 0, 10, 10}),
      textObject(u"flat", PdfRect{10, 10, 10, 20}),
      textObject(u"no glyphs", std::nullopt),
      textObject(u"off page", PdfRect{700, 10, 720, 20}),
  }));
  ASSERT_EQ(test_support::textsOf(vectors), (std::vector<std::string>{"12", "12", "edge"}));
  expectBox(vectors.texts[0].box, {99, 681, 22, 12});
  expectBox(vectors.texts[1].box, {599, 681, 13, 12});  // clamped at x = 612
  // Edge: x -5..5 and y flipped to -8..12, grown to -6..6 and -9..13, then clamped at 0 to {0, 0,
  // 6, 13}.
  expectBox(vectors.texts[2].box, {0, 0, 6, 13});
}

// Every dark pixel of the preview lies in the walked text box or on the
// walked line, and the box is tight around the text's ink: what the walk
// reports can be drawn over the preview.
void expectWalkOnInk(const std::string& page_entries, std::int32_t width_px,
                     std::int32_t height_px) {
  SCOPED_TRACE(page_entries);
  const TempDir scratch;
  const fs::path pdf = scratch / "probe.pdf";
  test_support::writeFileBytes(pdf, test_support::inkProbePdf(page_entries));
  const double dpi = 150.0;
  // The walk and the render read the same file at the same DPI, so their pixel grids must agree
  // before any pixel is compared.
  const PdfPageVectors vectors = extractPdfPageVectors(pdf, 0, dpi);
  const PdfRender render = renderPdfPage(pdf, 0, dpi, scratch / "probe.png");
  ASSERT_EQ(vectors.width_px, width_px);
  ASSERT_EQ(vectors.height_px, height_px);
  ASSERT_EQ(render.width_px, width_px);
  ASSERT_EQ(render.height_px, height_px);
  ASSERT_EQ(vectors.texts.size(), 1u);
  ASSERT_EQ(vectors.segments.size(), 1u);
  EXPECT_EQ(vectors.texts[0].text, "25");
  const SourceBox& box = vectors.texts[0].box;
  const PathSegment& line = vectors.segments[0];
  // The line is 2 points wide, drawn with anti-aliased edges.
  const double half_width = 1.0 * dpi / 72.0 + 1.0;

  const RgbaImage image = loadRaster(scratch / "probe.png");
  // The extents start inverted, so the first dark pixel inside the box sets all four.
  double ink_left = 1e9, ink_top = 1e9, ink_right = -1e9, ink_bottom = -1e9;
  int stray = 0;
  int on_line = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Only pixels with luminance below 128 count as ink, and each one is judged at its centre.
      if (pixelLuminance(image.pixels[static_cast<std::size_t>(y) * image.width + x]) >= 128.0) {
        continue;
      }
      const double cx = x + 0.5;
      const double cy = y + 0.5;
      // Ink inside the box only widens the measured extent. Right and bottom take x + 1 and y + 1
      // so the extent covers whole pixels.
      if (cx >= box.x && cx <= box.x + box.width && cy >= box.y && cy <= box.y + box.height) {
        ink_left = std::min(ink_left, static_cast<double>(x));
        ink_top = std::min(ink_top, static_cast<double>(y));
        ink_right = std::max(ink_right, x + 1.0);
        ink_bottom = std::max(ink_bottom, y + 1.0);
        continue;
      }
      const double dx = line.x2 - line.x1;
      const double dy = line.y2 - line.y1;
      // t projects the pixel centre onto the line and is clamped to [0, 1], so the distance is
      // measured to the segment rather than the infinite line.
      const double t =
          std::clamp(((cx - line.x1) * dx + (cy - line.y1) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
      if (std::hypot(cx - (line.x1 + t * dx), cy - (line.y1 + t * dy)) <= half_width) {
        ++on_line;
      } else {
        ++stray;
      }
    }
  }
  // No dark pixel may lie outside both the box and the line's band. Over 100 must lie on the line,
  // so a preview without the line cannot pass.
  EXPECT_EQ(stray, 0);
  EXPECT_GT(on_line, 100);
  // The box is the ink grown by one pixel, give or take the ink's own edges.
  EXPECT_NEAR(ink_left, box.x + 1.0, 1.5);
  EXPECT_NEAR(ink_top, box.y + 1.0, 1.5);
  EXPECT_NEAR(ink_right, box.x + box.width - 1.0, 1.5);
  EXPECT_NEAR(ink_bottom, box.y + box.height - 1.0, 1.5);
}

PdfPageVectors walkFirstPage(const std::string& pdf_bytes, double dpi) {
  const TempDir scratch;
  const fs::path pdf = scratch / "drawing.pdf";
  test_support::writeFileBytes(pdf, pdf_bytes);
  return extractPdfPageVectors(pdf, 0, dpi);
}

TEST(ExtractPdfPageVectors, BoxesAndLinesLandOnThePreviewsInk) {
  // At 150 DPI a Letter page is 612 * 150 / 72 = 1275 by 1650 pixels, and rotations of 90 and 270
  // swap the sides. The 300 by 400 point crop box gives 625 by 833.3, reported as 834. UserUnit 2
  // leaves the size at 1275 by 1650.
  expectWalkOnInk("", 1275, 1650);
  expectWalkOnInk("/Rotate 90", 1650, 1275);
  expectWalkOnInk("/Rotate 180", 1275, 1650);
  expectWalkOnInk("/CropBox [100 200 400 600]", 625, 834);
  expectWalkOnInk("/Rotate 270 /CropBox [100 200 400 600]", 834, 625);
  expectWalkOnInk("/UserUnit 2", 1275, 1650);
}

TEST(ExtractPdfPageVectors, DrawingSheetInWalkOrder) {
  const PdfPageVectors vectors = walkFirstPage(test_support::drawingSheetPdf(), 300.0);
  EXPECT_EQ(vectors.page.text_objects, 6);
  // A positive elapsed_ms shows the walk records its own time.
  EXPECT_GT(vectors.elapsed_ms, 0.0);
  // Invisible text is walked like any other.
  ASSERT_EQ(test_support::textsOf(vectors),
            (std::vector<std::string>{"25", "A", "B", "C", "F", "hidden"}));
  // s converts points to pixels at 300 DPI, about 4.17 pixels per point.
  const double s = 300.0 / 72.0;
  // Separate show-text operators of one block get boxes of their own, each
  // starting near its own origin.
  for (int i = 0; i < 3; ++i) {
    // Texts 1 to 3 start 20 points apart from x = 300. Their bottoms sit at the flipped baseline
    // (792 - 300) * s plus the one-pixel growth.
    const SourceBox& box = vectors.texts[1 + i].box;
    EXPECT_NEAR(box.x, (300.0 + 20.0 * i) * s, 6.0) << i;
    EXPECT_NEAR(box.y + box.height, (792.0 - 300.0) * s + 1.0, 2.0) << i;
    EXPECT_LT(box.width, 12.0 * s);
  }
  // "F" sits at (0, 10) of a form scaled by 2 and moved to (300, 150).
  const SourceBox& f = vectors.texts[4].box;
  // (0, 10) in the form becomes (300, 170) on the page, so the bottom of F's box is near (792 -
  // 170) * s plus one pixel.
  EXPECT_NEAR(f.x, 300.0 * s, 10.0);
  EXPECT_NEAR(f.y + f.height, (792.0 - 170.0) * s + 1.0, 2.0);
  EXPECT_NEAR(f.height, 0.72 * 20.0 * s + 2.0, 4.0);

  // Collapses runs of equal subpath numbers, so the check sees the order in which subpaths appear
  // rather than how many pieces each has.
  std::vector<std::int32_t> subpaths;
  for (const PathSegment& piece : vectors.segments) {
    if (subpaths.empty() || subpaths.back() != piece.subpath) {
      subpaths.push_back(piece.subpath);
    }
  }
  EXPECT_EQ(subpaths, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  // The border: four stroked pieces, the first along the foot.
  expectPiece(vectors.segments[0], 36 * s, 756 * s, 576 * s, 756 * s, 0);
  EXPECT_FALSE(vectors.segments[0].fill);
  EXPECT_TRUE(vectors.segments[0].stroke);
  // The curved shape is filled and stroked; its curve is flattened.
  const auto shape = std::count_if(vectors.segments.begin(), vectors.segments.end(),
                                   [](const PathSegment& p) { return p.subpath == 3; });
  EXPECT_GT(shape, 4 + 2);
  const auto first_shape_piece = std::find_if(vectors.segments.begin(), vectors.segments.end(),
                                              [](const PathSegment& p) { return p.subpath == 3; });
  EXPECT_TRUE(first_shape_piece->fill);
  EXPECT_TRUE(first_shape_piece->stroke);
  // The form's line: (0,0)-(50,0) of the form is (300,150)-(400,150).
  const PathSegment& form_line = vectors.segments.back();
  // Flipped, y 150 becomes 642. Because this is the last piece and carries subpath 4, the form's
  // path is walked after the page's other paths.
  expectPiece(form_line, 300 * s, 642 * s, 400 * s, 642 * s, 4);
}

TEST(ExtractPdfPageVectors, ALayerTheDefaultViewHidesIsWalkedLikeAnyOther) {
  const PdfPageVectors vectors = walkFirstPage(test_support::hiddenLayerPdf(), 72.0);
  // The summary counts objects on the hidden layer too: four texts, three paths and one image.
  EXPECT_EQ(vectors.page.text_objects, 4);
  EXPECT_EQ(vectors.page.path_objects, 3);
  EXPECT_EQ(vectors.page.image_objects, 1);
  EXPECT_EQ(test_support::textsOf(vectors), (std::vector<std::string>{"40", "25", "ghost", "12"}));
  ASSERT_EQ(vectors.segments.size(), 3u);
  // At 72 DPI pixels equal points, so only y changes: 792 - 144 = 648.
  expectPiece(vectors.segments[0], 72, 648, 540, 648, 0);
  expectPiece(vectors.segments[1], 300, 342, 400, 342, 1);
  expectPiece(vectors.segments[2], 100, 592, 150, 592, 2);
}

TEST(ExtractPdfPageVectors, Type3TextIsBoxedByItsAdvance) {
  const TempDir scratch;
  const fs::path path = scratch / "type3.pdf";
  test_support::writeFileBytes(path, test_support::type3TextPdf());
  const PdfPageVectors vectors = extractPdfPageVectors(path, 0, 72.0);
  ASSERT_EQ(vectors.texts.size(), 1u);
  // Two glyphs of 500 units at 20 points: 20 points wide from x = 100.
  const SourceBox& box = vectors.texts[0].box;
  // One pixel of growth on each side turns the 20 points from x = 100 into x 99 and width 22 at 72
  // DPI.
  EXPECT_NEAR(box.x, 99.0, 0.01);
  EXPECT_NEAR(box.width, 22.0, 0.01);
  // The box must straddle the baseline, y = 700 flipped to 92.
  EXPECT_LT(box.y, 792.0 - 700.0);
  EXPECT_GT(box.y + box.height, 792.0 - 700.0);
}

// A two-byte CID font whose codes decode through its ToUnicode map, set
// horizontally and vertically from the same origin.
TEST(ExtractPdfPageVectors, CidTextDecodesAndRunsInItsWritingDirection) {
  const TempDir scratch;
  std::vector<SourceBox> boxes;
  // The same fixture is built twice with only the encoding name changed: Identity-H for horizontal
  // writing and Identity-V for vertical.
  for (const std::string encoding : {"Identity-H", "Identity-V"}) {
    const fs::path path = scratch / (encoding + ".pdf");
    test_support::writeFileBytes(path, test_support::cidTextPdf(encoding));
    const PdfPageVectors vectors = extractPdfPageVectors(path, 0, 72.0);
    ASSERT_EQ(test_support::textsOf(vectors), (std::vector<std::string>{"12"}));
    boxes.push_back(vectors.texts[0].box);
  }
  // The origin is (300, 392) in pixels. Horizontal text starts there and
  // stands on it; vertical text hangs below it, centred on it.
  const SourceBox& across = boxes[0];
  EXPECT_NEAR(across.x, 300.0, 5.0);
  EXPECT_NEAR(across.y + across.height, 392.0, 2.0);
  EXPECT_GT(across.width, across.height);
  const SourceBox& down = boxes[1];
  EXPECT_NEAR(down.x + down.width / 2, 300.0, 5.0);
  EXPECT_GT(down.y, 392.0 - 2.0);
  EXPECT_GT(down.height, down.width);
}

TEST(ExtractPdfPageVectors, ArgumentsAreChecked) {
  const TempDir scratch;
  // DPI values just outside [36, 600], NaN and infinity are refused before the file is opened,
  // since the missing file here never gives an open error.
  for (const double dpi : {35.9, 600.1, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(thrownMessage<std::invalid_argument>(
                  [&] { extractPdfPageVectors(scratch / "missing.pdf", 0, dpi); }),
              "PDF text coordinate DPI must be between 36 and 600");
  }
  const fs::path pdf = scratch / "two.pdf";
  test_support::writeFileBytes(pdf, test_support::twoPagePdf());
  // 36 DPI, the lower bound, is accepted, and index 1 is the last page of the two.
  EXPECT_EQ(extractPdfPageVectors(pdf, 1, 36.0).width_px, 298);
  // Index 2 of a two-page file is refused, and the message shows the half-open range.
  EXPECT_EQ(thrownMessage<std::out_of_range>([&] { extractPdfPageVectors(pdf, 2, 300.0); }),
            "PDF page index 2 is outside [0, 2)");
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { extractPdfPageVectors(scratch / "missing.pdf", 0, 300.0); }),
            "Cannot open PDF input: " + (scratch / "missing.pdf").string());
}

}  // namespace
}  // namespace ravo
