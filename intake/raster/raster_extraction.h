#pragma once
// Fixed-rule extraction of the drawn outline, circles, edge positions and
// dimension-text boxes from a normalized drawing. Pure functions of the image.
//
// The sheet layout is fixed, in fractions of width w and height h: drawing
// area columns 0.08w..0.72w, rows 0.12h..0.82h; dimension column columns
// 0.72w..0.94w, rows 0.12h..0.75h (lower bounds inclusive, upper exclusive).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/dimension_graph.h"
#include "intake/raster/raster_image.h"

namespace ravo {

enum class RasterProfileKind : std::uint32_t {
  none = 0,
  rectangle = 1,
  bracket = 2,
  stepped_outline = 3,
  circular = 4,
};

struct PixelPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// One 8-connected region of dark pixels; pixels in flood-fill order, seed
// first; the bounding box is inclusive.
struct DarkComponent {
  std::vector<PixelPosition> pixels;
  std::int32_t min_x = 0;
  std::int32_t min_y = 0;
  std::int32_t max_x = 0;
  std::int32_t max_y = 0;
};

struct RasterExtraction {
  RasterProfileKind kind = RasterProfileKind::none;
  // Present exactly when kind is not none.
  std::optional<PartClass> construction;
  bool marker_verified = false;
  SourceBox region;
  std::vector<double> horizontal_axes;      // y of horizontal edges, ascending
  std::vector<double> vertical_axes;        // x of vertical edges, ascending
  std::vector<SourceBox> circles;           // largest area first
  std::vector<SourceBox> annotation_slots;  // reading order
  std::string message;
};

RasterExtraction extractRasterEntities(const RgbaImage& image);
RasterExtraction rejectedExtraction(std::string message);

// Components of at least 25 pixels with luminance below 80 inside the drawing
// area, largest first.
std::vector<DarkComponent> darkComponents(const RgbaImage& image);
bool verifyMillimeterMarker(const RgbaImage& image);
std::vector<SourceBox> findAnnotationSlots(const RgbaImage& image);
bool isCircleComponent(const DarkComponent& component);
std::vector<double> axisPositions(const RgbaImage& image, bool rows);

SourceBox componentBox(const DarkComponent& component);

}  // namespace ravo
