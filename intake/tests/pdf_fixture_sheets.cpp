#include "intake/tests/pdf_fixture_sheets.h"

namespace ravo::test_support {

std::string drawingSheetPdf() {
  PdfFixture pdf;
  pdf.addForm("Fm1", "1 w 0 0 m 50 0 l S\n" + showText(0, 10, 10, "F"), "2 0 0 2 300 150");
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

std::string imageOnlyPdf() {
  PdfFixture pdf;
  pdf.addImage("Im1", 4, 4, 0);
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

std::vector<std::string> robustnessSeedPdfs() {
  return {drawingSheetPdf(), inkProbePdf("/Rotate 90 /CropBox [50 60 500 700]"),
          dimensionedPlatePdf(true), imageOnlyPdf(), twoPagePdf()};
}

}  // namespace ravo::test_support
