/*
 * Draws the front, top and side views of a shape as SVG files. projectViewsToSvg goes through a
 * fixed table of view frames. For each frame it builds a gp_Ax2, runs OCCT hidden-line removal
 * through hlrPolylines, and passes the result to writeSvg, which writes one file per view.
 * hlrPolylines gathers eight edge compounds from the extractor. edgesToPolylines samples each edge
 * at evenly spaced parameters into 2D points. writeSvg refuses NaN or empty bounds and writes
 * every number through NumberWriter, so the text does not depend on the global locale.
 */
#include "pipeline/svg_views.h"

#include <BRepAdaptor_Curve.hxx>
#include <HLRAlgo_Projector.hxx>
#include <HLRBRep_Algo.hxx>
#include <HLRBRep_HLRToShape.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Edge.hxx>
#include <algorithm>
#include <array>
#include <cmath>
#include <gp_Dir.hxx>
#include <gp_Pnt.hxx>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

#include "occt/occt_boundary.h"
#include "platform/files.h"

namespace ravo {
namespace {

// main becomes the main (normal) direction of the view frame and x its X direction, so x sets the
// horizontal axis of the projected drawing.
struct ViewAxes {
  ViewType view;
  gp_Dir main;
  gp_Dir x;
};

// Built once on first use; its front, top, side order is the order in which projectViewsToSvg
// writes and fails.
const std::array<ViewAxes, 3>& viewTable() {
  static const std::array<ViewAxes, 3> table{{
      {ViewType::front, gp_Dir(0.0, 0.0, 1.0), gp_Dir(1.0, 0.0, 0.0)},
      {ViewType::top, gp_Dir(0.0, -1.0, 0.0), gp_Dir(1.0, 0.0, 0.0)},
      {ViewType::side, gp_Dir(-1.0, 0.0, 0.0), gp_Dir(0.0, 0.0, 1.0)},
  }};
  return table;
}

// A line needs only its two endpoints; conics get 64 segments and other curves 32. Every count is
// at least 2, so edgesToPolylines never divides by zero in n - 1.
int sampleCount(GeomAbs_CurveType type) {
  switch (type) {
    case GeomAbs_Line:
      return 2;
    case GeomAbs_Circle:
    case GeomAbs_Ellipse:
      return 65;
    default:
      return 33;
  }
}

// Fixed notation, nine decimals, independent of the global locale.
class NumberWriter {
 public:
  // The classic locale keeps '.' as the decimal mark; fixed notation with precision 9 turns 1.5
  // into "1.500000000".
  NumberWriter() {
    stream_.imbue(std::locale::classic());
    stream_.setf(std::ios::fixed, std::ios::floatfield);
    stream_.precision(9);
  }
  std::string operator()(double value) {
    // Clears the buffer so one writer can be reused for every number in the file.
    stream_.str(std::string());
    stream_ << value;
    return stream_.str();
  }

 private:
  std::ostringstream stream_;
};

}  // namespace

void edgesToPolylines(const TopoDS_Shape& compound, bool hidden,
                      std::vector<ViewPolyline>& output) {
  if (compound.IsNull()) {
    return;
  }
  // Point i sits at u = first + i / (n - 1) * (last - first); for a line with parameters 0 and 10,
  // n = 2 gives u = 0 and u = 10, its endpoints. Only X and Y of each point are kept.
  guardOcct([&] {
    for (TopExp_Explorer it(compound, TopAbs_EDGE); it.More(); it.Next()) {
      const BRepAdaptor_Curve curve(TopoDS::Edge(it.Current()));
      const double first = curve.FirstParameter();
      const double last = curve.LastParameter();
      // A first parameter equal to the last is accepted and yields n copies of one point.
      if (!std::isfinite(first) || !std::isfinite(last) || first > last) {
        throw std::runtime_error("OCCT HLR produced an unbounded projection edge");
      }
      const int n = sampleCount(curve.GetType());
      ViewPolyline polyline;
      polyline.hidden = hidden;
      polyline.points.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        const double u =
            (static_cast<double>(i) / static_cast<double>(n - 1)) * (last - first) + first;
        const gp_Pnt p = curve.Value(u);
        polyline.points.push_back(Point2{p.X(), p.Y()});
      }
      output.push_back(std::move(polyline));
    }
  });
}

std::vector<ViewPolyline> hlrPolylines(const TopoDS_Shape& shape, const gp_Ax2& view_axes) {
  std::vector<ViewPolyline> polylines;
  guardOcct([&] {
    Handle(HLRBRep_Algo) algo = new HLRBRep_Algo();
    algo->Add(shape, 0);
    // The projector has to be set before Update and Hide, which compute the result the extractor
    // reads.
    algo->Projector(HLRAlgo_Projector(view_axes));
    algo->Update();
    algo->Hide();
    HLRBRep_HLRToShape extractor(algo);
    // The four visible compounds come first and then the same four kinds hidden, so hidden
    // polylines are written after visible ones.
    edgesToPolylines(extractor.VCompound(), false, polylines);
    edgesToPolylines(extractor.Rg1LineVCompound(), false, polylines);
    edgesToPolylines(extractor.RgNLineVCompound(), false, polylines);
    edgesToPolylines(extractor.OutLineVCompound(), false, polylines);
    edgesToPolylines(extractor.HCompound(), true, polylines);
    edgesToPolylines(extractor.Rg1LineHCompound(), true, polylines);
    edgesToPolylines(extractor.RgNLineHCompound(), true, polylines);
    edgesToPolylines(extractor.OutLineHCompound(), true, polylines);
  });
  // With no edges the bounds in writeSvg would stay infinite, so failing here gives a clearer
  // message.
  if (polylines.empty()) {
    throw std::runtime_error("OCCT HLR produced no projection edges");
  }
  return polylines;
}

void writeSvg(const std::filesystem::path& path, ViewType view,
              const std::vector<ViewPolyline>& polylines) {
  // The bounds start inverted so that the first point sets all four.
  constexpr double inf = std::numeric_limits<double>::infinity();
  double min_x = inf;
  double min_y = inf;
  double max_x = -inf;
  double max_y = -inf;
  bool not_a_number = false;
  for (const ViewPolyline& polyline : polylines) {
    for (const Point2& p : polyline.points) {
      // std::min and std::max would skip a NaN and let "nan" into the file.
      not_a_number = not_a_number || std::isnan(p.x) || std::isnan(p.y);
      min_x = std::min(min_x, p.x);
      min_y = std::min(min_y, p.y);
      max_x = std::max(max_x, p.x);
      max_y = std::max(max_y, p.y);
    }
  }
  const std::string view_name(viewTypeName(view));
  // Zero extent is refused as well. A view made only of horizontal lines has min_y == max_y and
  // throws here.
  if (not_a_number || !std::isfinite(min_x) || !std::isfinite(min_y) || !std::isfinite(max_x) ||
      !std::isfinite(max_y) || min_x >= max_x || min_y >= max_y) {
    throw std::runtime_error("OCCT HLR projection has invalid bounds for " + view_name);
  }
  const double w = max_x - min_x;
  const double h = max_y - min_y;
  // The margin is 5% of the larger side and at least 1. For w = 100 and h = 40, m = 5 and the
  // viewBox is 110 by 50; for w = 10, m is 1.
  const double m = std::max(0.05 * std::max(w, h), 1.0);

  std::ostringstream out;
  NumberWriter num;
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " << num(w + 2.0 * m) << ' '
      << num(h + 2.0 * m) << "\" data-view=\"" << view_name << "\" data-geometry-width=\"" << num(w)
      << "\" data-geometry-height=\"" << num(h) << "\">\n";
  out << "  <rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  for (const ViewPolyline& polyline : polylines) {
    // Hidden edges are grey and dashed. vector-effect keeps the 0.35 stroke width constant however
    // the viewBox is scaled.
    out << "  <polyline fill=\"none\" stroke=\"" << (polyline.hidden ? "#777" : "#111")
        << "\" stroke-width=\"0.35\" vector-effect=\"non-scaling-stroke\"";
    if (polyline.hidden) {
      out << " stroke-dasharray=\"2 1\"";
    }
    out << " points=\"";
    for (const Point2& p : polyline.points) {
      // x is shifted so that min_x lands at m. y is flipped so that max_y lands at m and min_y at
      // h + m.
      out << num(p.x - min_x + m) << ',' << num(max_y - p.y + m) << ' ';
    }
    out << "\"/>\n";
  }
  out << "</svg>\n";
  // The whole document is built in memory before anything is written.
  platform::writeWholeFile(path, out.str(),
                           {"Cannot write SVG file: " + path.string(),
                            "Failed while writing SVG file: " + path.string()});
}

// A null shape throws before any file is written; a missing path throws only when its view comes
// up in the table.
void projectViewsToSvg(const TopoDS_Shape& shape,
                       const std::map<ViewType, std::filesystem::path>& paths) {
  if (shape.IsNull()) {
    throw std::invalid_argument("Cannot project a null shape");
  }
  for (const ViewAxes& axes : viewTable()) {
    const auto entry = paths.find(axes.view);
    if (entry == paths.end()) {
      throw std::invalid_argument("Missing SVG output path for '" +
                                  std::string(viewTypeName(axes.view)) + "' view");
    }
    // Every frame has its origin at the world origin.
    const gp_Ax2 frame = guardOcct([&axes] { return gp_Ax2(gp_Pnt(0, 0, 0), axes.main, axes.x); });
    writeSvg(entry->second, axes.view, hlrPolylines(shape, frame));
  }
}

}  // namespace ravo
