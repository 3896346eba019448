/*
 * Tests the SVG view writer at two levels: writeSvg, which frames given 2-D polylines with a
 * margin, flips y and writes a fixed text layout, and projectViewsToSvg, which projects a built
 * solid into front, top and side files. Exact-text and parameterised cases pin the margin, the
 * coordinate transform, and the refusal of bad bounds or failing files. parseSvg reads projected
 * files back and checks each line's form, so the geometric tests can count circles, hidden lines
 * and extents. Each test gets OCCT initialised and its own temporary directory from the fixture;
 * the render test calls xmllint and rsvg-convert and skips when either is missing.
 */
#include "pipeline/svg_views.h"

#include <gtest/gtest.h>

#include <Image_AlienPixMap.hxx>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "occt/occt_boundary.h"
#include "pipeline/model_builder.h"
#include "pipeline/tests/model_fixtures.h"
#include "platform/files.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

// Shared fixture: SetUp initialises OCCT before every test so model building and projection can
// run, and gtest builds a new fixture per test, so each test has its own dir_ and the fixed file
// names below never collide between tests.
class SvgTest : public ::testing::Test {
 protected:
  void SetUp() override { initializeOcct(); }
  // Output path for each of the three views projectViewsToSvg draws; tests copy this map and then
  // drop, add or redirect one entry.
  std::map<ViewType, fs::path> viewPaths() const {
    return {{ViewType::front, dir_ / "front.svg"},
            {ViewType::top, dir_ / "top.svg"},
            {ViewType::side, dir_ / "side.svg"}};
  }
  const test_support::TempDir dir_{"ravo-svg-views"};
};

using test_support::inspectThrown;
using test_support::readFileBytes;
using test_support::thrownMessage;

// getline yields no empty element after a trailing newline, so a file ending in "</svg>\n" has
// "</svg>" as its last line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Bounds here are x -3..7 and y 2..6, so the geometry is 10 x 4 and the margin is 1. Each point
// maps to (x + 3 + 1, 1 + (6 - y)): (-3, 2) becomes (1, 5) and (2, 3) becomes (6, 4). The hidden
// middle polyline gets the grey stroke and dash pattern, and the polylines keep their given order.
TEST_F(SvgTest, WritesTheExactTextWithOffsetAndFlippedY) {
  const fs::path path = dir_ / "view.svg";
  writeSvg(path, ViewType::top,
           {{{{-3, 2}, {7, 2}}, false}, {{{-3, 6}, {7, 6}}, true}, {{{2, 3}, {2, 5}}, false}});
  EXPECT_EQ(readFileBytes(path),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 12.000000000 6.000000000\" "
            "data-view=\"top\" data-geometry-width=\"10.000000000\" "
            "data-geometry-height=\"4.000000000\">\n"
            "  <rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
            "  <polyline fill=\"none\" stroke=\"#111\" stroke-width=\"0.35\" "
            "vector-effect=\"non-scaling-stroke\" points=\"1.000000000,5.000000000 "
            "11.000000000,5.000000000 \"/>\n"
            "  <polyline fill=\"none\" stroke=\"#777\" stroke-width=\"0.35\" "
            "vector-effect=\"non-scaling-stroke\" stroke-dasharray=\"2 1\" "
            "points=\"1.000000000,1.000000000 11.000000000,1.000000000 \"/>\n"
            "  <polyline fill=\"none\" stroke=\"#111\" stroke-width=\"0.35\" "
            "vector-effect=\"non-scaling-stroke\" points=\"6.000000000,4.000000000 "
            "6.000000000,2.000000000 \"/>\n"
            "</svg>\n");
}

// One margin case: the geometry width w and height h, and the viewBox expected around them.
// PrintTo makes gtest print the case name instead of raw bytes.
struct MarginCase {
  std::string name;
  double w;
  double h;
  std::string view_box;
  friend void PrintTo(const MarginCase& c, std::ostream* os) { *os << c.name; }
};

class SvgMargin : public SvgTest, public ::testing::WithParamInterface<MarginCase> {};

TEST_P(SvgMargin, FramesTheDrawing) {
  const MarginCase& c = GetParam();
  const fs::path path = dir_ / "view.svg";
  writeSvg(path, ViewType::front, {{{{5, -1}, {5 + c.w, -1 + c.h}}, false}});
  const std::vector<std::string> lines = linesOf(readFileBytes(path));
  // The header, the background rect, one polyline and the closing tag.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("viewBox=\"" + c.view_box + "\""), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SvgMargin,
    ::testing::Values(
        MarginCase{"SmallViewGetsOneMillimetre", 10, 4, "0 0 12.000000000 6.000000000"},
        MarginCase{"LargeViewGetsFivePercent", 100, 40, "0 0 110.000000000 50.000000000"},
        MarginCase{"TallViewUsesItsHeight", 4, 30, "0 0 7.000000000 33.000000000"},
        MarginCase{"FractionalSize", 0.25, 0.5, "0 0 2.250000000 2.500000000"}),
    [](const auto& info) { return info.param.name; });

struct BoundsCase {
  std::string name;
  std::vector<ViewPolyline> polylines;
  friend void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }
};

class SvgBadBounds : public SvgTest, public ::testing::WithParamInterface<BoundsCase> {};

// Each case has empty, degenerate or non-finite bounds. The writer must throw before it creates
// the file, so no partial SVG is left behind.
TEST_P(SvgBadBounds, RefusesWithoutWriting) {
  const fs::path path = dir_ / "view.svg";
  EXPECT_EQ(
      thrownMessage<std::exception>([&] { writeSvg(path, ViewType::side, GetParam().polylines); }),
      "OCCT HLR projection has invalid bounds for side");
  EXPECT_FALSE(fs::exists(path));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SvgBadBounds,
    ::testing::Values(
        BoundsCase{"NoPolylines", {}}, BoundsCase{"ZeroHeight", {{{{0, 1}, {5, 1}}, false}}},
        BoundsCase{"ZeroWidth", {{{{2, 0}, {2, 5}}, true}}},
        BoundsCase{"NotANumber",
                   {{{{0, 0}, {5, 5}}, false},
                    {{{std::numeric_limits<double>::quiet_NaN(), 1}, {1, 2}}, false}}},
        BoundsCase{"Infinite", {{{{0, 0}, {std::numeric_limits<double>::infinity(), 5}}, false}}}),
    [](const auto& info) { return info.param.name; });

// /dev/full opens but fails every write with ENOSPC. This reaches the write-failure message, not
// the open failure checked by UnwritablePathIsRefused.
TEST_F(SvgTest, FailedWriteIsReported) {
  const fs::path full = "/dev/full";
  if (!fs::exists(full)) GTEST_SKIP() << "no /dev/full on this system";
  EXPECT_EQ(thrownMessage<std::exception>([&] {
              writeSvg(full, ViewType::front, {{{{0, 0}, {1, 1}}, false}});
            }),
            "Failed while writing SVG file: /dev/full");
}

// The same failure seen as the typed platform::FileError: it records the write step, not the open
// step, and keeps the system error number.
TEST_F(SvgTest, FailedWriteKeepsItsStepAndErrorNumber) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  inspectThrown<platform::FileError>(
      [] {
        writeSvg("/dev/full", ViewType::top, {{{{0, 0}, {1, 1}}, false}});
      },
      [](const platform::FileError& error) {
        EXPECT_STREQ(error.what(), "Failed while writing SVG file: /dev/full");
        EXPECT_EQ(error.step(), platform::FileStep::write);
        EXPECT_EQ(error.errorNumber(), ENOSPC);
      });
}

TEST_F(SvgTest, UnwritablePathIsRefused) {
  // The parent directory does not exist, so opening fails and the message uses the "Cannot write"
  // wording.
  const fs::path path = dir_ / "missing" / "view.svg";
  EXPECT_EQ(thrownMessage<std::exception>([&] {
              writeSvg(path, ViewType::front, {{{{0, 0}, {1, 1}}, false}});
            }),
            "Cannot write SVG file: " + path.string());
}

struct ParsedPolyline {
  std::vector<Point2> points;
  bool hidden = false;
};

struct ParsedSvg {
  std::string first_line;
  std::string second_line;
  // Derived, not read: (viewBox width - geometry width) / 2, so a viewBox of 22 for a geometry of
  // 20 gives 1.
  double margin = 0.0;
  double width = 0.0;
  double height = 0.0;
  std::vector<ParsedPolyline> polylines;
};

// Checks every polyline line's exact form while parsing it.
ParsedSvg parseSvg(const std::string& text) {
  // Failed expectations do not stop the test. The early returns below hand back a partly filled
  // result, so later indexing stays in range and the caller's own checks fail visibly.
  ParsedSvg svg;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = linesOf(text);
  EXPECT_GE(lines.size(), 4u);
  if (lines.size() < 4) return svg;
  svg.first_line = lines[0];
  svg.second_line = lines[1];
  EXPECT_EQ(lines.back(), "</svg>");
  // Geometry sizes must carry exactly nine decimals. The viewBox numbers only need digits and
  // dots.
  const std::regex head(
      "<svg xmlns=\"http://www\\.w3\\.org/2000/svg\" viewBox=\"0 0 ([0-9.]+) ([0-9.]+)\" "
      "data-view=\"[a-z]+\" data-geometry-width=\"([0-9]+\\.[0-9]{9})\" "
      "data-geometry-height=\"([0-9]+\\.[0-9]{9})\">");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(lines[0], m, head)) << lines[0];
  // m is empty when the match failed, so no number is read from an unmatched header.
  if (m.empty()) return svg;
  svg.width = std::stod(m[3]);
  svg.height = std::stod(m[4]);
  svg.margin = (std::stod(m[1]) - svg.width) / 2.0;
  // Every point must be non-negative with nine decimals, and each pair is followed by one space. A
  // coordinate the writer left negative therefore fails the match.
  const std::regex polyline(
      "  <polyline fill=\"none\" stroke=\"(#111|#777)\" stroke-width=\"0\\.35\" "
      "vector-effect=\"non-scaling-stroke\"( stroke-dasharray=\"2 1\")? "
      "points=\"((?:[0-9]+\\.[0-9]{9},[0-9]+\\.[0-9]{9} )+)\"/>");
  // Every line between the rect (index 1) and the closing tag must be a polyline.
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    std::smatch p;
    EXPECT_TRUE(std::regex_match(lines[i], p, polyline)) << lines[i];
    if (p.empty()) continue;
    ParsedPolyline parsed;
    // Grey marks a hidden line, and the dash attribute must appear exactly when the stroke is
    // grey.
    parsed.hidden = p[1] == "#777";
    EXPECT_EQ(parsed.hidden, p[2].matched) << "dash attribute exactly on hidden lines";
    std::istringstream points(p[3].str());
    // Pairs are split on whitespace and then at the comma; the regex already guarantees that each
    // pair holds one comma.
    for (std::string pair; points >> pair;) {
      const std::size_t comma = pair.find(',');
      parsed.points.push_back(
          {std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1))});
    }
    svg.polylines.push_back(parsed);
  }
  return svg;
}

// How many two-point polylines join a and b (in either direction), by kind.
struct SegmentCount {
  int visible = 0;
  int hidden = 0;
};

// Each coordinate must match within 1e-9. Only two-point polylines count, so a curve that happens
// to pass through a and b is never counted.
SegmentCount segmentsBetween(const ParsedSvg& svg, const Point2& a, const Point2& b) {
  const auto near = [](const Point2& p, const Point2& q) {
    return std::abs(p.x - q.x) < 1e-9 && std::abs(p.y - q.y) < 1e-9;
  };
  SegmentCount count;
  for (const ParsedPolyline& p : svg.polylines) {
    if (p.points.size() == 2 && ((near(p.points[0], a) && near(p.points[1], b)) ||
                                 (near(p.points[0], b) && near(p.points[1], a)))) {
      ++(p.hidden ? count.hidden : count.visible);
    }
  }
  return count;
}

// Asks the shell whether the program is on PATH; an exit status of zero means it was found.
bool commandAvailable(const std::string& name) {
  return std::system(("command -v " + name + " > /dev/null 2>&1").c_str()) == 0;
}

// The expected geometry size of one projected view, and how many closed circle polylines it should
// hold, visible and hidden.
struct ViewExpectation {
  ViewType view;
  std::string file;
  double width;
  double height;
  int visible_circles;
  int hidden_circles;
};

// The holed plate gives whole-millimetre views (20 x 10, 20 x 4, 4 x 10). Even for 20, five
// percent is only 1, so every file's margin is 1 and its header text can be built exactly.
TEST_F(SvgTest, ProjectsAHoledPlateIntoThreeViews) {
  const BuiltModel model = buildModel(test_support::holedPlateGraph());
  projectViewsToSvg(model.shape, viewPaths());
  const std::vector<ViewExpectation> views{
      // Looking along the holes, each is a visible circle on the near face
      // and a hidden one on the far face.
      {ViewType::front, "front.svg", 20, 10, 2, 2},
      {ViewType::top, "top.svg", 20, 4, 0, 0},
      {ViewType::side, "side.svg", 4, 10, 0, 0},
  };
  for (const ViewExpectation& v : views) {
    SCOPED_TRACE(v.file);
    const std::string text = readFileBytes(dir_ / v.file);
    const ParsedSvg svg = parseSvg(text);
    // Whole millimetre sizes with margin 1, so the exact text is known.
    const auto nine = [](double value) {
      return std::to_string(static_cast<int>(value)) + ".000000000";
    };
    EXPECT_EQ(svg.first_line, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                                  nine(v.width + 2) + " " + nine(v.height + 2) + "\" data-view=\"" +
                                  std::string(viewTypeName(v.view)) + "\" data-geometry-width=\"" +
                                  nine(v.width) + "\" data-geometry-height=\"" + nine(v.height) +
                                  "\">");
    EXPECT_EQ(svg.second_line, "  <rect width=\"100%\" height=\"100%\" fill=\"white\"/>");
    EXPECT_NEAR(svg.width, v.width, 1e-9);
    EXPECT_NEAR(svg.height, v.height, 1e-9);
    EXPECT_NEAR(svg.margin, 1.0, 1e-9);

    // Projected files list every visible polyline before any hidden one. seen_hidden flips once,
    // and after that no visible line may follow.
    bool seen_hidden = false;
    // Index 0 counts visible circles, index 1 hidden ones.
    int circles[2] = {0, 0};
    double min_x = 1e300, max_x = -1e300, min_y = 1e300, max_y = -1e300;
    for (const ParsedPolyline& p : svg.polylines) {
      EXPECT_FALSE(seen_hidden && !p.hidden) << "a visible line after a hidden one";
      seen_hidden = seen_hidden || p.hidden;
      // Lines two points, circles 65, other curves (the walls seen edge-on) 33.
      ASSERT_TRUE(p.points.size() == 2 || p.points.size() == 33 || p.points.size() == 65)
          << p.points.size();
      // A 65-point polyline counts as a circle only if it closes on itself.
      if (p.points.size() == 65) {
        EXPECT_NEAR(p.points.front().x, p.points.back().x, 1e-9);
        EXPECT_NEAR(p.points.front().y, p.points.back().y, 1e-9);
        ++circles[p.hidden ? 1 : 0];
      }
      for (const Point2& q : p.points) {
        min_x = std::min(min_x, q.x);
        max_x = std::max(max_x, q.x);
        min_y = std::min(min_y, q.y);
        max_y = std::max(max_y, q.y);
      }
    }
    EXPECT_EQ(circles[0], v.visible_circles);
    EXPECT_EQ(circles[1], v.hidden_circles);
    // The far outline and the hole walls lie behind the solid in every view.
    EXPECT_TRUE(seen_hidden);
    // The extents must touch the margin on all four sides, running from 1 to 1 plus the size. This
    // shows the offset puts the drawing's corner at (margin, margin).
    EXPECT_NEAR(min_x, 1.0, 1e-9);
    EXPECT_NEAR(max_x, 1.0 + v.width, 1e-9);
    EXPECT_NEAR(min_y, 1.0, 1e-9);
    EXPECT_NEAR(max_y, 1.0 + v.height, 1e-9);
  }

  // The front view's y axis points up on the page: the plate's bottom edge
  // (y = 0) is written at the largest Y, and the hole at model y = 4 lies
  // lower on the page than the one at y = 5.
  const ParsedSvg front = parseSvg(readFileBytes(dir_ / "front.svg"));
  std::vector<double> circle_centres;
  for (const ParsedPolyline& p : front.polylines) {
    if (p.points.size() != 65 || p.hidden) continue;
    double lo = 1e300, hi = -1e300;
    for (const Point2& q : p.points) {
      lo = std::min(lo, q.y);
      hi = std::max(hi, q.y);
    }
    circle_centres.push_back((lo + hi) / 2.0);
  }
  ASSERT_EQ(circle_centres.size(), 2u);
  std::sort(circle_centres.begin(), circle_centres.end());
  // Sorted ascending, the smaller written Y, 1 + 10 - 5 = 6, belongs to the hole at model y 5, and
  // 7 belongs to the one at y 4.
  EXPECT_NEAR(circle_centres[0], 1.0 + 10.0 - 5.0, 1e-6);
  EXPECT_NEAR(circle_centres[1], 1.0 + 10.0 - 4.0, 1e-6);

  // In the top view the hole walls (x 5 +- 1.5 and 14 +- 2.5) lie inside the
  // plate: dashed lines across the 4 mm thickness, never solid ones.
  const ParsedSvg top = parseSvg(readFileBytes(dir_ / "top.svg"));
  // Written x is model x plus the margin 1, and the plate's 4 mm depth runs from Y 1 to Y 5.
  for (const double x : {3.5, 6.5, 11.5, 16.5}) {
    SCOPED_TRACE(x);
    const SegmentCount wall = segmentsBetween(top, {x + 1.0, 1.0}, {x + 1.0, 5.0});
    EXPECT_GT(wall.hidden, 0);
    EXPECT_EQ(wall.visible, 0);
  }
}

// An L-shaped plate (10 x 8, notch 6 x 5 at the upper right, 2 thick) tells
// the view directions apart: from below (top view) and from the left (side
// view) the near face covers the step, whose edges are then hidden; seen
// from the other side they would be visible, and a mirrored front view
// would put the notch on the left.
TEST_F(SvgTest, ViewDirectionsDecideWhatIsHidden) {
  using test_support::line;
  // The L's front profile: edge c is the step at y 3 between x 10 and x 4, and edge d is the inner
  // wall at x 4.
  std::vector<GraphEntity> entities = {line("a", "F", 0, 0, 10, 0), line("b", "F", 10, 0, 10, 3),
                                       line("c", "F", 10, 3, 4, 3), line("d", "F", 4, 3, 4, 8),
                                       line("e", "F", 4, 8, 0, 8),  line("f", "F", 0, 8, 0, 0)};
  // The top profile is a 10 x 2 rectangle, so the depth is 2 and spans 1..3 once the margin is
  // added, in top-view Y and in side-view X.
  for (GraphEntity& edge : test_support::rectangleLines("T", 0, 0, 10, 2)) entities.push_back(edge);
  const BuiltModel model = buildModel(
      test_support::graphOf(PartClass::prismatic, {ViewType::front, ViewType::top}, entities));
  projectViewsToSvg(model.shape, viewPaths());

  // Written coordinates: margin 1, y turned downwards. Where the near face
  // shows an edge, the far face's copy of it lies behind as a hidden line.
  struct Segment {
    std::string file;
    Point2 a;
    Point2 b;
    // Whether a visible copy must also exist; a hidden copy is required in every case.
    bool visible;
  };
  const std::vector<Segment> segments = {
      {"front.svg", {5, 6}, {11, 6}, true},  // the step at y = 3, x 4 .. 10
      {"top.svg", {5, 1}, {5, 3}, false},    // the notch corner x = 4 along z
      {"side.svg", {1, 6}, {3, 6}, false},   // the step y = 3 along z
  };
  for (const Segment& s : segments) {
    SCOPED_TRACE(s.file);
    const SegmentCount count = segmentsBetween(parseSvg(readFileBytes(dir_ / s.file)), s.a, s.b);
    EXPECT_GT(count.hidden, 0);
    EXPECT_EQ(count.visible > 0, s.visible);
  }
}

// Checks the files with external tools: xmllint must parse each one, and rsvg-convert renders it
// 400 pixels wide so its pixels can be counted.
TEST_F(SvgTest, FilesAreWellFormedXmlAndRender) {
  if (!commandAvailable("xmllint") || !commandAvailable("rsvg-convert")) {
    GTEST_SKIP() << "xmllint or rsvg-convert is not installed";
  }
  const BuiltModel model = buildModel(test_support::flangeGraph(
      0, 0, 15, 4,
      {test_support::circle("B", "F", 0, 0, 5), test_support::circle("P", "F", 10, 0, 2)}));
  projectViewsToSvg(model.shape, viewPaths());
  for (const auto& [view, path] : viewPaths()) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(std::system(("xmllint --noout '" + path.string() + "'").c_str()), 0);
    const fs::path png = path.string() + ".png";
    ASSERT_EQ(
        std::system(
            ("rsvg-convert -w 400 -o '" + png.string() + "' '" + path.string() + "'").c_str()),
        0);
    Image_AlienPixMap image;
    ASSERT_TRUE(image.Load(png.string().c_str()));
    int dark = 0;
    int white = 0;
    // Channels run from 0 to 1. A sum below 1.5 counts as a dark stroke pixel and a sum above 2.95
    // as near-white page; antialiased pixels in between count as neither.
    for (Standard_Size y = 0; y < image.SizeY(); ++y) {
      for (Standard_Size x = 0; x < image.SizeX(); ++x) {
        const Quantity_ColorRGBA c = image.PixelColor(int(x), int(y), false);
        const double r = c.GetRGB().Red(), g = c.GetRGB().Green(), b = c.GetRGB().Blue();
        if (r + g + b < 1.5) ++dark;
        if (r + g + b > 2.95) ++white;
      }
    }
    EXPECT_GT(dark, 100) << "the drawing's strokes";
    EXPECT_GT(white, static_cast<int>(image.SizeX() * image.SizeY() / 2)) << "the white page";
  }
}

// The views are produced in the order front, top, side. Front and top are written before the
// missing side path throws, and the extra section entry is never written.
TEST_F(SvgTest, MissingSidePathFailsAfterFrontAndTop) {
  std::map<ViewType, fs::path> paths = viewPaths();
  paths.erase(ViewType::side);
  paths[ViewType::section] = dir_ / "section.svg";
  const BuiltModel model = buildModel(test_support::holedPlateGraph());
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { projectViewsToSvg(model.shape, paths); }),
            "Missing SVG output path for 'side' view");
  EXPECT_TRUE(fs::exists(dir_ / "front.svg"));
  EXPECT_TRUE(fs::exists(dir_ / "top.svg"));
  EXPECT_FALSE(fs::exists(dir_ / "section.svg"));
}

// Front is produced first and fails, so no other view is written; top.svg's absence shows the
// failure ends the run.
TEST_F(SvgTest, MissingDirectoryFailsOnTheFrontView) {
  std::map<ViewType, fs::path> paths = viewPaths();
  const fs::path front = dir_ / "absent" / "front.svg";
  paths[ViewType::front] = front;
  const BuiltModel model = buildModel(test_support::holedPlateGraph());
  EXPECT_EQ(thrownMessage<std::exception>([&] { projectViewsToSvg(model.shape, paths); }),
            "Cannot write SVG file: " + front.string());
  EXPECT_FALSE(fs::exists(dir_ / "top.svg"));
}

TEST_F(SvgTest, NullShapeIsRefused) {
  EXPECT_EQ(
      thrownMessage<std::invalid_argument>([&] { projectViewsToSvg(TopoDS_Shape(), viewPaths()); }),
      "Cannot project a null shape");
}

// edgesToPolylines appends to out. A null shape adds nothing and leaves the existing entry in
// place.
TEST_F(SvgTest, NullCompoundAddsNoPolylines) {
  std::vector<ViewPolyline> out{{{{0, 0}, {1, 1}}, false}};
  edgesToPolylines(TopoDS_Shape(), true, out);
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace ravo
