#include "intake/tests/raster_sheet.h"

#include <cstdio>
#include <stdexcept>

namespace ravo::raster_testing {

std::string valueText(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  std::string text = buffer;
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

DrawnSheet drawSheet(const SheetSpec& spec) {
  DrawnSheet sheet{fixtures::RasterCanvas(640, 420, spec.background), {}};
  fixtures::RasterCanvas& canvas = sheet.canvas;
  for (std::size_t i = 0; i < spec.outline.size(); ++i) {
    const PixelPoint a = spec.outline[i];
    const PixelPoint b = spec.outline[(i + 1) % spec.outline.size()];
    if (a.x != b.x && a.y != b.y) {
      throw std::invalid_argument("sheet outline edges must be horizontal or vertical");
    }
    const int left = std::min(a.x, b.x);
    const int top = std::min(a.y, b.y);
    canvas.fillRect(left - 1, top - 1, std::abs(b.x - a.x) + 3, std::abs(b.y - a.y) + 3);
  }
  for (const Ring& ring : spec.rings) {
    canvas.drawRing(ring.cx, ring.cy, ring.radius - 1.5, ring.radius);
  }
  for (std::size_t i = 0; i < spec.values.size(); ++i) {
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
    response.readings.push_back({"reader_" + std::to_string(i + 1), values[i], 0.95,
                                 ReadingOrigin::source_text, sheet.text_boxes.at(i)});
  }
  return response;
}

}  // namespace ravo::raster_testing
