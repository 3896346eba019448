/*
 * Builds the synthetic sheets the binding tests draw. There are four fixed specs, a drawer that
 * paints an outline, rings and value texts onto a 640 × 420 canvas, and a reader response.
 * `drawSheet` must run before `responseFor`, because the response takes each reading's box from
 * the drawn sheet in slot order.
 */
#include "intake/tests/raster_sheet.h"

#include <cstdio>
#include <stdexcept>

namespace ravo::test_support {

std::string valueText(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  std::string text = buffer;
  // `%.3f` always writes a point, so trimming zeros stops there: 12.500 becomes 12.5, and 100.000
  // becomes 100 once the bare point is dropped.
  while (text.back() == '0') {
    text.pop_back();
  }
  if (text.back() == '.') {
    text.pop_back();
  }
  return text;
}

std::vector<PixelPoint> boxOutline(int x0, int y0, int x1, int y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

SheetSpec plateSheet() {
  SheetSpec spec;
  spec.outline = boxOutline(100, 100, 400, 250);
  spec.rings = {{145.0, 175.0, 15.0}, {355.0, 175.0, 15.0}};
  spec.values = {100, 50, 100, 50, 10, 10, 100, 8, 100, 8};
  return spec;
}

SheetSpec bracketSheet() {
  SheetSpec spec;
  spec.outline = {{100, 300}, {400, 300}, {400, 210}, {220, 210}, {220, 60}, {100, 60}};
  spec.values = {100, 30, 60, 50, 40, 80, 100, 8, 100, 8};
  return spec;
}

SheetSpec steppedSheet() {
  SheetSpec spec;
  spec.outline = {{100, 290}, {400, 290}, {400, 230}, {310, 230},
                  {310, 170}, {220, 170}, {220, 80},  {100, 80}};
  spec.values = {100, 20, 30, 20, 30, 30, 40, 70, 100, 6, 100, 6};
  return spec;
}

SheetSpec flangeSheet() {
  SheetSpec spec;
  spec.rings = {{255.0, 197.0, 90.0}, {255.0, 197.0, 45.0}, {208.0, 150.0, 7.5},
                {302.0, 150.0, 7.5},  {208.0, 244.0, 7.5},  {302.0, 244.0, 7.5}};
  spec.values = {120, 60, 10, 10, 10, 10, 20, 120, 20, 120};
  return spec;
}

DrawnSheet drawSheet(const SheetSpec& spec) {
  DrawnSheet sheet{test_support::RasterCanvas(640, 420, spec.background), {}};
  test_support::RasterCanvas& canvas = sheet.canvas;
  for (std::size_t i = 0; i < spec.outline.size(); ++i) {
    const PixelPoint a = spec.outline[i];
    const PixelPoint b = spec.outline[(i + 1) % spec.outline.size()];
    // Each edge is painted as one filled rectangle, so only horizontal and vertical edges are
    // allowed.
    if (a.x != b.x && a.y != b.y) {
      throw std::invalid_argument("sheet outline edges must be horizontal or vertical");
    }
    const int left = std::min(a.x, b.x);
    const int top = std::min(a.y, b.y);
    // Each edge is padded one pixel on every side. Edge (100,100)-(400,100) fills x 99..401 and y
    // 99..101, three pixels tall.
    canvas.fillRect(left - 1, top - 1, std::abs(b.x - a.x) + 3, std::abs(b.y - a.y) + 3);
  }
  for (const Ring& ring : spec.rings) {
    // The inner radius is 1.5 pixels inside the outer one, which gives the stroke width.
    canvas.drawRing(ring.cx, ring.cy, ring.radius - 1.5, ring.radius);
  }
  for (std::size_t i = 0; i < spec.values.size(); ++i) {
    // Values sit in two columns at x 470 and 540, rows 16 pixels apart from y 56. Index 4 lands at
    // (470, 88).
    const int x = 470 + static_cast<int>(i % 2) * 70;
    const int y = 56 + static_cast<int>(i / 2) * 16;
    sheet.text_boxes.push_back(canvas.drawText(x, y, valueText(spec.values[i])));
  }
  if (spec.marker) {
    canvas.drawMillimeterMarker();
  }
  return sheet;
}

AgentReaderResponse responseFor(const DrawnSheet& sheet, const std::vector<double>& values,
                                const std::string& drawing_id) {
  AgentReaderResponse response;
  response.drawing_id = drawing_id;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Reading ids count from reader_1. `at()` throws if there are more values than drawn text
    // boxes.
    response.readings.push_back({"reader_" + std::to_string(i + 1), values[i], 0.95,
                                 ReadingOrigin::source_text, sheet.text_boxes.at(i)});
  }
  return response;
}

}  // namespace ravo::test_support
