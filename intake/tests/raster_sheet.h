#pragma once
// Drawing sheets for the binding tests: an outline, rings, dimension texts in
// the dimension column and the millimetre marker on a 640 x 420 canvas, and
// the reader response that reads those texts.

#include <cstdint>
#include <string>
#include <vector>

#include "intake/agent_reader_response.h"
#include "tests/fixtures/raster/raster_canvas.h"

namespace ravo::test_support {

struct PixelPoint {
  int x = 0;
  int y = 0;
};

struct Ring {
  double cx = 0.0;
  double cy = 0.0;
  double radius = 0.0;  // outer radius in pixels; the stroke is 1.5 pixels wide
};

struct SheetSpec {
  // Closed orthogonal polygon; each edge is drawn 3 pixels wide, centred on it.
  std::vector<PixelPoint> outline;
  std::vector<Ring> rings;
  // Dimension texts in slot order: two per line, left then right.
  std::vector<double> values;
  bool marker = true;
  std::uint32_t background = test_support::kWhite;
};

struct DrawnSheet {
  test_support::RasterCanvas canvas;
  std::vector<SourceBox> text_boxes;  // ink box of each text, in slot order
};

DrawnSheet drawSheet(const SheetSpec& spec);

// One source_text reading per text with confidence 0.95 and the text's ink box.
AgentReaderResponse responseFor(const DrawnSheet& sheet, const std::vector<double>& values,
                                const std::string& drawing_id = "drawing-7");

// The text drawn for a value: up to three decimals, no trailing zeros.
std::string valueText(double value);

// Plate outline from (x0, y0) to (x1, y1).
std::vector<PixelPoint> boxOutline(int x0, int y0, int x1, int y1);

// One sheet per grammar, at 3 pixels per millimetre (the flange at about 1.5),
// with the readings each grammar expects in slot order.
SheetSpec plateSheet();    // 100 x 50 x 8 plate with two 10 mm holes
SheetSpec bracketSheet();  // 100 x 80 bracket, upright 40, foot 30, 8 thick
SheetSpec steppedSheet();  // 100 x 70 outline in three steps, 6 thick
SheetSpec flangeSheet();   // 120 mm flange, 60 mm bore, four 10 mm bolt holes, 20 thick

}  // namespace ravo::test_support
