/*
 * Binds a reader response's dimension readings to a normalized drawing raster and a profile
 * grammar. The driver normalizes the source image, optionally replaces the marker result and
 * annotation slots, then proves each reading against the reloaded normalized PNG and assigns it to
 * exactly one annotation slot. The slot-ordered readings go to the grammar binder picked by the
 * extraction's profile kind. The built graph is serialized and parsed back, and the parsed copy is
 * what the result holds. Refusals are thrown as std::invalid_argument inside the driver's try
 * block and caught into text in the result's errors.
 */
#include "intake/raster/raster_binding.h"

#include <Image_AlienPixMap.hxx>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "graph/graph_reader.h"
#include "graph/graph_writer.h"
#include "intake/raster/raster_grammars.h"
#include "intake/raster/raster_image.h"
#include "occt/occt_boundary.h"

namespace ravo {
namespace {

// Lowest reader confidence accepted; the check is written as !(>=) so a NaN confidence is refused
// too.
constexpr double kGreenFloor = 0.8;
// Fraction of the raster diagonal; on a 640 x 420 raster (diagonal about 765.5 px) a reading's
// centre may lie up to about 267.9 px from the entity region.
constexpr double kRegionReach = 0.35;
// Floor in pixels for the slot proximity test, used when a slot's own diagonal is smaller.
constexpr double kMinimumSlotReach = 12.0;
// Pixels by which the nearest slot must beat the second nearest for an assignment to count as
// unambiguous.
constexpr double kRunnerUpMargin = 4.0;

double centreX(const SourceBox& box) { return box.x + 0.5 * box.width; }
double centreY(const SourceBox& box) { return box.y + 0.5 * box.height; }

// Used inside the driver's try block, so every refusal becomes one entry in errors, not an
// exception to the caller.
void refuse(const char* message) { throw std::invalid_argument(message); }

// The reader's box in the normalized raster's frame: rotated by the deskew
// angle about the raster centre, as the axis-aligned box of its corners.
SourceBox toNormalizedFrame(const SourceBox& box, const RasterNormalization& normalization) {
  // An exact zero angle leaves the box untouched, avoiding rounding from sin and cos.
  if (normalization.deskew_deg == 0.0) {
    return box;
  }
  const double a = normalization.deskew_deg * 3.141592653589793 / 180.0;
  const double s = std::sin(a);
  const double c = std::cos(a);
  // The rotation centre is ((width - 1) / 2, (height - 1) / 2), the middle between the first and
  // last pixel centres.
  const double cx0 = (normalization.width - 1) * 0.5;
  const double cy0 = (normalization.height - 1) * 0.5;
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = min_x;
  double max_x = -min_x;
  double max_y = -min_x;
  // All four corners are rotated and enclosed, so the box grows: a 10 x 10 box at 1.5 degrees
  // becomes about 10.26 x 10.26.
  for (const auto& [x, y] :
       {std::pair{box.x, box.y}, std::pair{box.x + box.width, box.y},
        std::pair{box.x, box.y + box.height}, std::pair{box.x + box.width, box.y + box.height}}) {
    const double dx = x - cx0;
    const double dy = y - cy0;
    const double mx = cx0 + c * dx + s * dy;
    const double my = cy0 - s * dx + c * dy;
    min_x = std::min(min_x, mx);
    max_x = std::max(max_x, mx);
    min_y = std::min(min_y, my);
    max_y = std::max(max_y, my);
  }
  return {min_x, min_y, max_x - min_x, max_y - min_y};
}

// Zero for a point inside or on the region's edge, else the distance to the nearest edge or
// corner: for a region spanning x 0..100 and the point (130, 50) inside its y range, dx is 30, dy
// is 0, giving 30.
double distanceToRegion(double x, double y, const SourceBox& region) {
  const double dx = std::max({region.x - x, 0.0, x - (region.x + region.width)});
  const double dy = std::max({region.y - y, 0.0, y - (region.y + region.height)});
  return dx == 0.0 && dy == 0.0 ? 0.0 : std::hypot(dx, dy);
}

}  // namespace

// Fractional edges widen to whole pixels (floor of the start, ceil of the end) and the range is
// clamped to the raster; a box entirely outside yields an empty range and false.
bool boxCoversDarkText(const Image_PixMap& raster, const SourceBox& box) {
  const long width = static_cast<long>(raster.SizeX());
  const long height = static_cast<long>(raster.SizeY());
  const long x0 = std::max(static_cast<long>(std::floor(box.x)), 0L);
  const long x1 = std::min(static_cast<long>(std::ceil(box.x + box.width)), width);
  const long y0 = std::max(static_cast<long>(std::floor(box.y)), 0L);
  const long y1 = std::min(static_cast<long>(std::ceil(box.y + box.height)), height);
  int dark = 0;
  for (long y = y0; y < y1; ++y) {
    for (long x = x0; x < x1; ++x) {
      const Quantity_ColorRGBA color = raster.PixelColor(static_cast<Standard_Integer>(x),
                                                         static_cast<Standard_Integer>(y), false);
      const Quantity_Color& rgb = color.GetRGB();
      // Short-circuiting means dark counts only dark pixels, and the scan stops at the second one.
      if (channelLuminance(rgb.Red(), rgb.Green(), rgb.Blue(), color.Alpha()) < 140.0 &&
          ++dark >= 2) {
        return true;
      }
    }
  }
  return false;
}

std::vector<SourceBox> sortedCircleBoxes(const RasterExtraction& extraction) {
  std::vector<SourceBox> circles = extraction.circles;
  // stable_sort keeps circles with identical centres in the extraction's order.
  std::stable_sort(circles.begin(), circles.end(), [](const SourceBox& a, const SourceBox& b) {
    const double ay = centreY(a);
    const double by = centreY(b);
    if (ay != by) {
      return ay > by;
    }
    return centreX(a) < centreX(b);
  });
  return circles;
}

std::vector<DimensionReading> validateConstructionReadings(
    const AgentReaderResponse& response, const RasterNormalization& normalization) {
  // The checks run on the pixels of the PNG that normalization wrote, reloaded from disk; the load
  // runs under guardOcct, as the pixel test does below.
  Image_AlienPixMap raster;
  const std::string narrow = normalization.normalized_png.string();
  const bool loaded =
      guardOcct([&]() { return raster.Load(TCollection_AsciiString(narrow.c_str())); });
  if (!loaded) {
    refuse("cannot reload normalized raster for source_bbox validation");
  }
  const std::vector<SourceBox>& slots = normalization.extraction.annotation_slots;
  // Counts must match before any reading is examined: three slots with two readings is refused
  // here.
  if (response.readings.size() != slots.size()) {
    refuse("reader count does not match extracted source annotation slots");
  }
  const double width = normalization.width;
  const double height = normalization.height;
  const double diag = std::hypot(width, height);
  // Indexed by slot, so the output follows slot order whatever order the readings arrive in.
  std::vector<std::optional<DimensionReading>> assigned(slots.size());
  for (const DimensionReading& reading : response.readings) {
    if (!reading.value.has_value()) {
      refuse("all construction readings must have numeric values");
    }
    if (reading.origin != ReadingOrigin::source_text &&
        reading.origin != ReadingOrigin::operator_confirmed) {
      refuse("unreviewed inferred or unreadable construction readings cannot be bound");
    }
    // Written as !(>=) so that NaN fails; the value, size and bounds checks that follow use the
    // same negated form.
    if (!(reading.confidence >= kGreenFloor)) {
      refuse("construction reading confidence is below the green floor");
    }
    if (!(*reading.value > 0.0)) {
      refuse("construction readings must be positive");
    }
    if (!(reading.source_bbox.width > 0.0 && reading.source_bbox.height > 0.0)) {
      refuse("source_bbox must have positive width and height");
    }
    // Bounds, ink and distance checks all use the box after the deskew mapping.
    const SourceBox box = toNormalizedFrame(reading.source_bbox, normalization);
    if (!(box.x >= 0.0 && box.y >= 0.0 && box.x + box.width <= width &&
          box.y + box.height <= height)) {
      refuse("source_bbox falls outside the normalized raster");
    }
    if (!guardOcct([&]() { return boxCoversDarkText(raster, box); })) {
      refuse("source_bbox does not overlap dark source text");
    }
    const double cx = centreX(box);
    const double cy = centreY(box);
    // Only the box's centre is measured against the region.
    if (!(distanceToRegion(cx, cy, normalization.extraction.region) <= kRegionReach * diag)) {
      refuse("source_bbox is too far from the extracted entity region");
    }
    // Strict < keeps the lower slot index when two slots are equally near.
    std::optional<std::size_t> nearest;
    double nearest_distance = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < slots.size(); ++j) {
      const double d = std::hypot(cx - centreX(slots[j]), cy - centreY(slots[j]));
      if (!nearest.has_value() || d < nearest_distance) {
        nearest = j;
        nearest_distance = d;
      }
    }
    if (!nearest.has_value()) {
      refuse("source_bbox has no extracted annotation slot");
    }
    // Stays infinite when there is a single slot, which skips the ambiguity check.
    double runner_up = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < slots.size(); ++j) {
      if (j != *nearest) {
        runner_up = std::min(runner_up, std::hypot(cx - centreX(slots[j]), cy - centreY(slots[j])));
      }
    }
    const SourceBox& slot = slots[*nearest];
    // Proximity limit is the slot's diagonal or 12 px, whichever is larger: a 30 x 10 slot accepts
    // up to about 31.6 px, a 5 x 5 slot up to 12 px.
    if (!(nearest_distance <= std::max(std::hypot(slot.width, slot.height), kMinimumSlotReach))) {
      refuse("source_bbox is not proximal to its extracted annotation slot");
    }
    // The runner-up must be at least 4 px farther: nearest 10 with runner-up 13 is refused, 10
    // with 14 passes.
    if (std::isfinite(runner_up) && !(runner_up - nearest_distance >= kRunnerUpMargin)) {
      refuse("source_bbox annotation-slot assignment is ambiguous");
    }
    // Each slot takes one reading; with counts already equal, this leaves every slot filled once
    // the loop ends.
    if (assigned[*nearest].has_value()) {
      refuse("multiple readings map to one extracted annotation slot");
    }
    assigned[*nearest] = reading;
  }
  std::vector<DimensionReading> ordered;
  ordered.reserve(assigned.size());
  for (std::optional<DimensionReading>& reading : assigned) {
    if (!reading.has_value()) {
      refuse("an extracted annotation slot has no reading");
    }
    ordered.push_back(std::move(*reading));
  }
  return ordered;
}

RasterBindingResult bindRasterProfile(const std::filesystem::path& source, double declared_dpi,
                                      const std::filesystem::path& normalized_png,
                                      const AgentReaderResponse& response,
                                      std::optional<bool> marker_override,
                                      std::vector<SourceBox> slot_override,
                                      bool carry_reader_errors) {
  RasterBindingResult result;
  // Runs before the try block, so an exception from normalization leaves this function.
  result.normalization = normalizeRasterInput(source, declared_dpi, normalized_png);
  // Slots are replaced only together with the marker; without a marker override slot_override is
  // ignored.
  if (marker_override.has_value()) {
    result.normalization.extraction.marker_verified = *marker_override;
    // The caller's slots are boxes of the same source image as the readings
    // (the readings' own boxes, for native text), so they take the same
    // deskew mapping; left unrotated, a correct reading could be measured
    // against a slot shifted off its own text.
    for (SourceBox& slot : slot_override) {
      slot = toNormalizedFrame(slot, result.normalization);
    }
    result.normalization.extraction.annotation_slots = std::move(slot_override);
  }
  result.response = response;
  // Cleared so that a graph supplied by the reader never passes through; only a graph built here
  // is set.
  result.response.dimension_graph.reset();
  if (carry_reader_errors) {
    result.errors = response.errors;
  }
  // Returns before the merge at the end, so result.response.errors stays the reader's own list on
  // this path.
  if (!result.normalization.accepted) {
    result.errors.push_back(result.normalization.message);
    return result;
  }
  // With carried reader errors, any error from the reader ends binding before validation.
  if (carry_reader_errors && !result.errors.empty()) {
    return result;
  }
  try {
    std::vector<DimensionReading> readings =
        validateConstructionReadings(response, result.normalization);
    // Validation uses the normalization with overrides applied, so the slots and marker it checks
    // are the ones examined here.
    const RasterExtraction& extraction = result.normalization.extraction;
    if (!extraction.construction.has_value()) {
      refuse("raster entity extraction is unsupported");
    }
    if (!extraction.marker_verified) {
      refuse("the deterministic millimeter marker was not verified");
    }
    DimensionGraph built;
    // Kinds without a binder reach default and are refused.
    switch (extraction.kind) {
      case RasterProfileKind::rectangle:
        built = bindRectangleProfile(extraction, readings);
        break;
      case RasterProfileKind::bracket:
        built = bindBracketProfile(extraction, readings);
        break;
      case RasterProfileKind::stepped_outline:
        built = bindSteppedProfile(extraction, readings);
        break;
      case RasterProfileKind::circular:
        built = bindCircularProfile(extraction, readings);
        break;
      default:
        refuse("raster profile is outside the deterministic binding grammar");
    }
    // Round trip through the canonical JSON text; the stored graph is what the reader parses, and
    // parse errors name drawing_id + ".bound_graph".
    const std::string text = dimensionGraphToJson(built);
    DimensionGraph reread = parseDimensionGraph(text, response.drawing_id + ".bound_graph");
    result.response.dimension_graph = reread;
    result.graph = std::move(reread);
    result.response.readings = std::move(readings);
  } catch (const std::exception& error) {
    result.errors.emplace_back(error.what());
  }
  // The reader's errors come first, then the binding's.
  std::vector<std::string> errors = response.errors;
  errors.insert(errors.end(), result.errors.begin(), result.errors.end());
  result.response.errors = std::move(errors);
  return result;
}

// No overrides and no carried reader errors, so validation runs even when the reader reported
// errors.
RasterBindingResult bindRasterReadings(const std::filesystem::path& source, double declared_dpi,
                                       const std::filesystem::path& normalized_png,
                                       const AgentReaderResponse& response) {
  return bindRasterProfile(source, declared_dpi, normalized_png, response, std::nullopt, {}, false);
}

// The marker result is always overridden here, so the slots are replaced too, and any reader error
// ends the binding.
RasterBindingResult bindRasterReadingsWithOverrides(const std::filesystem::path& source,
                                                    double declared_dpi,
                                                    const std::filesystem::path& normalized_png,
                                                    const AgentReaderResponse& response,
                                                    bool marker_verified,
                                                    std::vector<SourceBox> annotation_slots) {
  return bindRasterProfile(source, declared_dpi, normalized_png, response, marker_verified,
                           std::move(annotation_slots), true);
}

}  // namespace ravo
