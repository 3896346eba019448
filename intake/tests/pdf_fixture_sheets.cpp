/*
 * Builds the shared PDF fixtures. Each one is a fresh `PdfFixture` given forms, images, resources
 * and pages, then serialised by `bytes()` without a password. Page content is raw operator text,
 * and `showText` adds a text block in the default font F1. `robustnessSeedPdfs` gathers six of the
 * fixtures, and gives the ink probe a rotated, cropped page.
 */
#include "intake/tests/pdf_fixture_sheets.h"

namespace ravo::test_support {

std::string drawingSheetPdf() {
  PdfFixture pdf;
  // The form is registered before the page draws it with `/Fm1 Do`. Its matrix doubles and shifts
  // its space, so the form's line lands from (300, 150) to (400, 150).
  pdf.addForm("Fm1", "1 w 0 0 m 50 0 l S\n" + showText(0, 10, 10, "F"), "2 0 0 2 300 150");
  // `Td` moves relative to the last line start, so A, B and C land at x 300, 320 and 340.
  const std::string content =
      "2 w 0 0 0 RG\n"
      "36 36 540 720 re S\n"
      "72 144 m 540 144 l S\n"
      "q 0 0 0 rg 400 600 100 100 re f Q\n"
      "100 400 m 100 455 145 500 200 500 c 200 400 l h B\n" +
      showText(100, 650, 24, "25") +
      "BT /F1 12 Tf 300 300 Td (A) Tj 20 0 Td (B) Tj 20 0 Td (C) Tj ET\n"
      "/Fm1 Do\n"
      "q BT 3 Tr /F1 12 Tf 100 100 Td (hidden) Tj ET Q\n";
  pdf.addPage({612, 792, content, ""});
  return pdf.bytes();
}

std::string inkProbePdf(const std::string& page_entries) {
  PdfFixture pdf;
  pdf.addPage(
      {612, 792, showText(150, 300, 24, "25") + "2 w 150 250 m 250 250 l S\n", page_entries});
  return pdf.bytes();
}

std::string dimensionedPlatePdf(bool unit_note) {
  PdfFixture pdf;
  // "Ø8" is split into two literals so that the hex escape `\xD8` does not swallow the following
  // 8.
  std::string content =
      "1 w 100 300 m 500 300 l 500 500 l 100 500 l h S\n"
      "0.5 w 100 540 m 500 540 l S\n" +
      showText(290, 545, 12, "25") +
      showText(310, 420, 12,
               "\xD8"
               "8") +
      "BT /F1 12 Tf 520 390 Td (1) Tj 6.672 0 Td (2) Tj 6.672 0 Td (.) Tj 3.336 0 Td (5) Tj ET\n";
  if (unit_note) {
    content += showText(380, 60, 10, "DIMENSIONS IN MM");
  }
  pdf.addPage({612, 792, content, ""});
  return pdf.bytes();
}

std::string hiddenLayerPdf() {
  PdfFixture pdf;
  // The layer is an optional content group. Listing it under `/OFF` in the default configuration
  // `/D` hides it, and `MC0` in `/Properties` lets the page's `BDC` name it.
  const int notes = pdf.addObject("<< /Type /OCG /Name (Notes) >>");
  const std::string group = std::to_string(notes) + " 0 R";
  pdf.setCatalogEntries("/OCProperties << /OCGs [" + group + "] /D << /Order [" + group +
                        "] /OFF [" + group + "] >> >>");
  pdf.addResource("Properties", "MC0", notes);
  pdf.addImage("Im1", 4, 4, 0);
  // The `/OC` entry puts the whole form in the layer, with no marked-content around its `Do` on
  // the page.
  pdf.addForm("Layer", "1 w 0 0 m 50 0 l S\n" + showText(0, 10, 12, "12"), "1 0 0 1 100 200",
              "0 0 612 792", "/OC " + group);
  const std::string content = showText(100, 650, 24, "40") +
                              "2 w 72 144 m 540 144 l S\n"
                              "/OC /MC0 BDC\n" +
                              showText(300, 500, 24, "25") +
                              "300 450 m 400 450 l S\n"
                              "q BT 3 Tr /F1 12 Tf 300 400 Td (ghost) Tj ET Q\n"
                              "q 50 0 0 50 300 300 cm /Im1 Do Q\n"
                              "EMC\n"
                              "/Layer Do\n";
  pdf.addPage({612, 792, content, ""});
  return pdf.bytes();
}

std::string imageOnlyPdf() {
  PdfFixture pdf;
  pdf.addImage("Im1", 4, 4, 0);
  // `Sh1` is an axial grey shading painted by `sh`. The `re W n` before it clips it to a 100-point
  // square at (100, 100).
  pdf.addResource("Shading", "Sh1",
                  pdf.addObject("<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 100 0] "
                                "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] "
                                "/N 1 >> >>"));
  pdf.addPage({612, 792,
               "q 200 0 0 200 100 400 cm /Im1 Do Q\n"
               "q 100 100 100 100 re W n /Sh1 sh Q\n",
               ""});
  return pdf.bytes();
}

std::string twoPagePdf() {
  PdfFixture pdf;
  pdf.addImage("Im1", 4, 4, 0);
  pdf.addPage({612, 792, "72 144 m 540 144 l S\n", ""});
  pdf.addPage({595, 842, "q 100 0 0 100 100 100 cm /Im1 Do Q\n", ""});
  return pdf.bytes();
}

namespace {

// A square annotation over `rect` whose normal appearance is `appearance`;
// flag 4 asks for it to be printed.
std::string squareAnnotation(const std::string& rect, int appearance) {
  return "<< /Type /Annot /Subtype /Square /Rect [" + rect + "] /F 4 /AP << /N " +
         std::to_string(appearance) + " 0 R >> >>";
}

}  // namespace

// Each level above the last draws the next one twice, and the last draws one line. Tracing depth
// 3: /D0 draws two /D1, each /D1 draws two /D2, giving four line draws.
std::string formFanOutPdf(int depth, bool in_annotation) {
  PdfFixture pdf;
  int first = 0;
  // Built by appending: GCC 12 misreads "literal" + std::to_string(...) here.
  const auto name = [](int level) { return std::string("D").append(std::to_string(level)); };
  for (int level = 0; level < depth; ++level) {
    std::string content = "0 0 m 1 0 l S\n";
    if (level + 1 < depth) {
      const std::string next = std::string("/").append(name(level + 1)).append(" Do\n");
      content = next + next;
    }
    const int form = pdf.addForm(name(level), content, "1 0 0 1 0 0");
    // This keeps the object number of /D0, the only form the annotation's appearance has to
    // reference.
    first = level == 0 ? form : first;
  }
  if (!in_annotation) {
    pdf.addPage({612, 792, "/D0 Do\n", ""});
    return pdf.bytes();
  }
  // The annotation's normal appearance is /D0 itself, so the fan-out is reached only through the
  // annotation while the page content stays empty.
  const int annotation = pdf.addObject(squareAnnotation("0 0 612 792", first));
  pdf.addPage({612, 792, "", "/Annots [" + std::to_string(annotation) + " 0 R]"});
  return pdf.bytes();
}

std::string printedAnnotationPdf() {
  PdfFixture pdf;
  // The appearance is a form with its own 100-point BBox filled black. Mapped onto the
  // annotation's `/Rect`, it covers 200 400 to 300 500.
  const int appearance = pdf.addStream("/Type /XObject /Subtype /Form /BBox [0 0 100 100]",
                                       "0 0 0 rg 0 0 100 100 re f\n");
  const int annotation = pdf.addObject(squareAnnotation("200 400 300 500", appearance));
  pdf.addPage({612, 792, "", "/Annots [" + std::to_string(annotation) + " 0 R]"});
  return pdf.bytes();
}

std::vector<std::string> robustnessSeedPdfs() {
  // The ink probe is given `/Rotate` and `/CropBox` here, so the robustness run also meets those
  // page entries.
  return {drawingSheetPdf(),
          inkProbePdf("/Rotate 90 /CropBox [50 60 500 700]"),
          dimensionedPlatePdf(true),
          hiddenLayerPdf(),
          imageOnlyPdf(),
          twoPagePdf()};
}

}  // namespace ravo::test_support
