#include "pilot/tests/pilot_pdf_sheets.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include "tests/fixtures/pdf/pdf_fixture_writer.h"

namespace ravo::test_support {
namespace {

// The drawing is laid out on a 200 x 140 grid and shrunk onto the page, so
// its 300 DPI preview stays under the size at which the skew estimate samples
// every pixel (a coarser sampling favours 0 degrees).
constexpr double kScale = 0.48;
constexpr double kPageWidth = 200.0 * kScale;
constexpr double kPageHeight = 140.0 * kScale;

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

// A closed circle of four Bezier quarters.
std::string circle(double cx, double cy, double r) {
  const double k = 0.5522847498 * r;
  const auto point = [](double x, double y) { return number(x) + " " + number(y) + " "; };
  return point(cx + r, cy) + "m " + point(cx + r, cy + k) + point(cx + k, cy + r) +
         point(cx, cy + r) + "c " + point(cx - k, cy + r) + point(cx - r, cy + k) +
         point(cx - r, cy) + "c " + point(cx - r, cy - k) + point(cx - k, cy - r) +
         point(cx, cy - r) + "c " + point(cx + k, cy - r) + point(cx + r, cy - k) +
         point(cx + r, cy) + "c h S\n";
}

std::string valueText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

std::vector<double> pilotPlateValues() { return {100, 50, 100, 50, 10, 10, 100, 8, 100, 8}; }

std::string pilotPlatePdf(const PilotPdfSheet& sheet) {
  std::string content;
  if (sheet.slant_degrees != 0.0) {
    const double a = sheet.slant_degrees * std::numbers::pi / 180.0;
    const double c = std::cos(a);
    const double s = std::sin(a);
    const double cx = kPageWidth / 2;
    const double cy = kPageHeight / 2;
    // Rotation about the page centre.
    content += "q " + number(c) + " " + number(s) + " " + number(-s) + " " + number(c) + " " +
               number(cx - c * cx + s * cy) + " " + number(cy - s * cx - c * cy) + " cm\n";
  }
  content += "q " + number(kScale) + " 0 0 " + number(kScale) + " 0 0 cm\n";
  // The plate inside the raster extraction's drawing area, the values in its
  // dimension column (two per row), the note below both.
  content += "1.5 w 24 40 80 40 re S\n1 w " + circle(40, 60, 4) + circle(88, 60, 4);
  const std::vector<double> values = pilotPlateValues();
  for (std::size_t i = 0; sheet.dimension_values && i < values.size(); ++i) {
    content += showText(146 + 22 * static_cast<double>(i % 2), 114 - 9 * static_cast<double>(i / 2),
                        6, valueText(values[i]));
  }
  if (sheet.unit_note) content += showText(110, 8, 6, "DIMENSIONS IN MM");
  if (!sheet.title.empty()) content += showText(24, 20, 7, sheet.title);
  if (sheet.invisible_text) content += "BT 3 Tr /F1 7 Tf 20 20 Td (PLATE 7) Tj ET\n";
  if (sheet.empty_text) content += "BT /F1 7 Tf 60 20 Td () Tj ET\n";
  content += "Q\n";
  if (sheet.slant_degrees != 0.0) content += "Q\n";
  PdfFixture pdf;
  pdf.addPage({kPageWidth, kPageHeight, content, ""});
  return pdf.bytes();
}

}  // namespace ravo::test_support
