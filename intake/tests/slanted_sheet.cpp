#include "intake/tests/slanted_sheet.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "intake/raster_image.h"
#include "intake/raster_normalization.h"

namespace ravo::test_support {

DrawnSheet slantSheet(const DrawnSheet& sheet, double degrees) {
  const RgbaImage& image = sheet.canvas.image();
  DrawnSheet slanted{test_support::RasterCanvas(image.width, image.height), {}};
  const RgbaImage rotated = rotateRaster(image, degrees);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Ink kept solid: resampling twice (here and in the deskew) would
      // otherwise thin the 1.5 pixel rings below the ink threshold.
      const std::uint32_t pixel = rotated.pixels[static_cast<std::size_t>(y) * image.width + x];
      slanted.canvas.setPixel(
          x, y, pixelLuminance(pixel) < 230.0 ? test_support::kBlack : test_support::kWhite);
    }
  }
  // rotateRaster samples the source at the inverse rotation, so a source
  // point lands at this forward one.
  const double a = degrees * std::numbers::pi / 180.0;
  const double c = std::cos(a);
  const double s = std::sin(a);
  const double cx = (image.width - 1) * 0.5;
  const double cy = (image.height - 1) * 0.5;
  for (const SourceBox& box : sheet.text_boxes) {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const double px : {box.x, box.x + box.width}) {
      for (const double py : {box.y, box.y + box.height}) {
        const double x = cx + c * (px - cx) + s * (py - cy);
        const double y = cy - s * (px - cx) + c * (py - cy);
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      }
    }
    slanted.text_boxes.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  return slanted;
}

}  // namespace ravo::test_support
