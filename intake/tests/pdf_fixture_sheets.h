#pragma once
// The PDF drawings the PDF tests share, written with PdfFixture. Coordinates
// are PDF points, origin at the bottom-left of a US Letter page (612 x 792).

#include <string>
#include <vector>

#include "intake/tests/pdf_fixture_writer.h"

namespace ravo::test_support {

// A drawing sheet holding one of each thing the page facts count:
//   1  a stroked border rectangle 36 36 540 720 (2 pt wide)
//   2  a line from (72, 144) to (540, 144), 2 pt wide
//   3  a filled square 400 600 100 100
//   4  a filled and stroked closed shape with one curve: (100, 400) curving to
//      (200, 500), then to (200, 400) and closed
//   5  "25" in its own text block, Helvetica 24 at (100, 650)
//   6  "A", "B", "C" shown by three operators in one text block, Helvetica 12
//      from (300, 300), each 20 points right of the previous
//   7  form /Fm1 with matrix 2 0 0 2 300 150 holding a line (0,0)-(50,0) and
//      "F" in Helvetica 10 at (0, 10) of its own space
//   8  "hidden" in render mode 3 at (100, 100)
// Top level: 10 objects (the three shows count one each, the form one);
// 6 texts, 5 paths, 1 invisible.
std::string drawingSheetPdf();

// One text and one line, nothing else: the ink of the rendered preview is
// exactly these. The text is "25" in Helvetica 24 at (150, 300), the line
// runs from (150, 250) to (250, 250); `page_entries` go into the page
// dictionary (/Rotate, /CropBox, /UserUnit).
std::string inkProbePdf(const std::string& page_entries);

// A plate drawing with native dimension texts: "25" over the width, "Ø8" at
// a hole (WinAnsi byte 0xD8), "12.5" written as four glyphs in four show-text
// operators, and, when `unit_note`, "DIMENSIONS IN MM" near the foot.
std::string dimensionedPlatePdf(bool unit_note);

// A page with a layer ("Notes") that the document's default view turns off:
//   1  visible: "40" in Helvetica 24 at (100, 650) and a line from (72, 144)
//      to (540, 144)
//   2  in a marked-content sequence of the layer: "25" in Helvetica 24 at
//      (300, 500), a line from (300, 450) to (400, 450), "ghost" in render
//      mode 3 at (300, 400), and a 4 x 4 image scaled to 50 points at
//      (300, 300)
//   3  form /Layer, itself in the layer, with matrix 1 0 0 1 100 200 holding
//      a line (0,0)-(50,0) and "12" in Helvetica 12 at (0, 10)
// Top level: 7 objects; 4 texts, 3 paths, 1 image, 1 invisible.
std::string hiddenLayerPdf();

// A page that draws an image and a shading and nothing else.
std::string imageOnlyPdf();

// Page 0: Letter with one line; page 1: A4 (595 x 842) with one image.
std::string twoPagePdf();

// Forms /D0 ... /D<depth - 1>, each drawing the next one twice, the last a
// short line; the page draws /D0 once, or, with `in_annotation`, a square
// annotation whose normal appearance draws it. Page content of a few hundred
// bytes that stands for 2^depth lines.
std::string formFanOutPdf(int depth, bool in_annotation = false);

// A page whose only content is a square annotation (print flag set) whose
// normal appearance fills the square 200 400 100 100 (points, y up).
std::string printedAnnotationPdf();

// Every fixture above, for the robustness run.
std::vector<std::string> robustnessSeedPdfs();

}  // namespace ravo::test_support
