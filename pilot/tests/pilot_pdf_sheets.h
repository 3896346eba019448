#pragma once
// PDF drawings for the pilot tests, written with the PDF fixture writer. The
// plate is the raster plate sheet's part (100 x 50 mm, two 10 mm holes) drawn
// as native paths, with its ten dimension values as native text in reading
// order and, unless left out, a millimetre note.

#include <string>
#include <vector>

namespace ravo::test_support {

struct PilotPdfSheet {
  // Slant of the whole drawing about the page centre, degrees
  // counter-clockwise (a scan fed in askew).
  double slant_degrees = 0.0;
  bool unit_note = true;
  // Without them the page holds the geometry and only the other texts.
  bool dimension_values = true;
  // A visible title that is no dimension, e.g. "PLATE 7"; none when empty.
  std::string title;
  // A text in render mode 3, as an OCR layer over a scan would be.
  bool invisible_text = false;
  // A text object that shows an empty string, which decodes to nothing.
  bool empty_text = false;
};

// The ten values in the order the rectangle grammar reads them.
std::vector<double> pilotPlateValues();

std::string pilotPlatePdf(const PilotPdfSheet& sheet = {});

}  // namespace ravo::test_support
