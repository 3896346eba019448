// The budgets of one PDF: the operators and path points of a page, the
// nesting of its forms, the library's memory and the render's time. Each
// refusal comes with its text from every operation that reads the page, and
// a page just inside each budget still reads.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "intake/pdf/pdf_document.h"
#include "intake/pdf/pdf_library.h"
#include "intake/pdf/pdf_limits.h"
#include "intake/pdf/pdf_page_walk.h"
#include "intake/pdf/pdf_preview.h"
#include "tests/fixtures/pdf/pdf_fixture_sheets.h"
#include "tests/fixtures/pdf/pdf_fixture_writer.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::FormNesting;
using test_support::hangBound;
using test_support::OperatorMix;
using test_support::PdfFixture;
using test_support::TempDir;
using test_support::thrownMessage;

using Operation = std::pair<const char*, std::function<void()>>;

fs::path writePdf(const TempDir& scratch, const std::string& name, const std::string& bytes) {
  const fs::path path = scratch / name;
  test_support::writeFileBytes(path, bytes);
  return path;
}

// Every operation that reads a page's content, at the resolutions the pilot
// uses or below.
std::vector<Operation> pageOperations(const fs::path& pdf, const fs::path& png,
                                      const PdfLimits& limits = PdfLimits{}) {
  return {
      {"inspect", [=] { inspectPdf(pdf, limits); }},
      {"render", [=] { renderPdfPage(pdf, 0, 36.0, png, limits); }},
      {"walk", [=] { extractPdfPageVectors(pdf, 0, 300.0, limits); }},
  };
}

// Runs the operation and checks its refusal; the bound only stops a hang.
void expectRefusedWithin(const Operation& operation, const std::string& expected) {
  SCOPED_TRACE(operation.first);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(thrownMessage<std::invalid_argument>(operation.second), expected);
  EXPECT_LT(std::chrono::steady_clock::now() - started, hangBound(std::chrono::seconds(60)));
}

TEST(PdfOperatorBudget, ExactlyTheBudgetIsReadAndOneMoreIsRefused) {
  const TempDir scratch;
  struct Case {
    const char* what;
    OperatorMix mix;
    std::int32_t objects;  // top level, once read
    std::int32_t paths;
  };
  const std::vector<Case> cases = {
      {"save and restore", OperatorMix::save_restore, 0, 0},
      {"one path of curves", OperatorMix::one_path, 1, 1},
      {"a form drawn 999 times", OperatorMix::forms, 999, 0},
      {"an annotation's appearance", OperatorMix::annotation, 0, 0},
  };
  const std::string refusal = "PDF page 0 has more than 1000000 objects";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path exact =
        writePdf(scratch, "exact.pdf", test_support::operatorBudgetPdf(c.mix, false));
    const PdfPageInfo info = inspectPdf(exact).pages.at(0);
    EXPECT_EQ(info.object_count, c.objects);
    EXPECT_EQ(info.path_objects, c.paths);

    const fs::path over =
        writePdf(scratch, "over.pdf", test_support::operatorBudgetPdf(c.mix, true));
    for (const Operation& operation : pageOperations(over, scratch / "over.png")) {
      expectRefusedWithin(operation, refusal);
    }
    EXPECT_FALSE(fs::exists(scratch / "over.png"));
  }
}

TEST(PdfFormNesting, SixtyFourLevelsAreReadAndSixtyFiveRefused) {
  const TempDir scratch;
  struct Case {
    const char* what;
    FormNesting how;
    std::int32_t paths;    // once read
    std::size_t segments;  // once walked
  };
  // Chains in the resources are refused before the library opens the page;
  // the chain through shared resources only as the content draws it. The
  // deepest form's line is read at 64 levels; an annotation's appearance
  // is no page object, and the reader draws no pattern cells (the page's
  // square filled with the pattern is its one path).
  const std::vector<Case> cases = {
      {"own resources", FormNesting::own_resources, 1, 1},
      {"shared resources", FormNesting::shared_resources, 1, 1},
      {"annotation appearance", FormNesting::annotation, 0, 0},
      {"tiling patterns", FormNesting::patterns, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path deepest = writePdf(scratch, "64.pdf", test_support::nestedFormsPdf(64, c.how));
    EXPECT_EQ(inspectPdf(deepest).pages.at(0).path_objects, c.paths);
    EXPECT_EQ(extractPdfPageVectors(deepest, 0, 72.0).segments.size(), c.segments);

    const fs::path deeper = writePdf(scratch, "65.pdf", test_support::nestedFormsPdf(65, c.how));
    for (const Operation& operation : pageOperations(deeper, scratch / "65.png")) {
      expectRefusedWithin(operation, "PDF page 0 nests forms deeper than 64 levels");
    }
    EXPECT_FALSE(fs::exists(scratch / "65.png"));
  }
}

TEST(PdfFormNesting, ALongChainIsRefusedBeforeThePageOpens) {
  const TempDir scratch;
  // Opening a page whose resources chain 50 000 forms took the library
  // minutes; the nesting is refused before it.
  for (const FormNesting how : {FormNesting::own_resources, FormNesting::annotation}) {
    const fs::path pdf = writePdf(scratch, "chain.pdf", test_support::nestedFormsPdf(50000, how));
    for (const Operation& operation : pageOperations(pdf, scratch / "chain.png")) {
      expectRefusedWithin(operation, "PDF page 0 nests forms deeper than 64 levels");
    }
  }
}

TEST(PdfMemoryBudget, PastItEveryOperationIsRefusedAndTheNextOneRuns) {
  const TempDir scratch;
  // The library holds a 4 MiB image stream while it reads the page.
  PdfFixture pdf;
  pdf.addImage("Im1", 2048, 2048, 0);
  pdf.addPage({612, 792, "q 100 0 0 100 100 100 cm /Im1 Do Q\n", ""});
  const fs::path image = writePdf(scratch, "image.pdf", pdf.bytes());
  const fs::path png = scratch / "image.png";

  PdfLimits page_budget;
  page_budget.library_bytes = 1048576;
  for (const Operation& operation : pageOperations(image, png, page_budget)) {
    expectRefusedWithin(operation, "PDF page 0 needs more than 1048576 bytes");
  }
  EXPECT_FALSE(fs::exists(png));

  // Outside a page: the document does not open within 256 bytes.
  PdfLimits document_budget;
  document_budget.library_bytes = 256;
  std::vector<Operation> operations = pageOperations(image, png, document_budget);
  operations.emplace_back("count", [&] { countPdfPages(image, document_budget); });
  for (const Operation& operation : operations) {
    expectRefusedWithin(operation, "PDF library needs more than 256 bytes");
  }

  // Each operation has a budget of its own: within 16 MiB the page reads.
  PdfLimits enough;
  enough.library_bytes = 16777216;
  EXPECT_EQ(inspectPdf(image, enough).pages.at(0).image_objects, 1);
  EXPECT_EQ(renderPdfPage(image, 0, 36.0, png).width_px, 306);
}

TEST(PdfMemoryBudget, RenderBitmapsCountAgainstIt) {
  const TempDir scratch;
  // A Letter page at 300 DPI is a 2550 x 3300 bitmap of four bytes a pixel:
  // 33.7 MB.
  const fs::path sheet = writePdf(scratch, "sheet.pdf", test_support::inkProbePdf(""));
  PdfLimits small;
  small.library_bytes = 16777216;
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { renderPdfPage(sheet, 0, 300.0, scratch / "small.png", small); }),
            "PDF page 0 needs more than 16777216 bytes");
  EXPECT_FALSE(fs::exists(scratch / "small.png"));
  PdfLimits large;
  large.library_bytes = 67108864;
  EXPECT_EQ(renderPdfPage(sheet, 0, 300.0, scratch / "large.png", large).height_px, 3300);
}

TEST(PdfMemoryBudget, TheServiceBudgetHoldsARenderAtThePixelCap) {
  const TempDir scratch;
  // 28284 points at 36 DPI are 14142 pixels: 199 996 164 pixels, 800 MB of
  // bitmap. Rendered without the PNG encode, which is no library memory.
  PdfFixture pdf;
  pdf.addPage({28284, 28284, "0 0 m 100 100 l S\n", ""});
  const fs::path path = writePdf(scratch, "poster.pdf", pdf.bytes());
  const PdfOperation operation(path);
  const PdfPage page = loadPdfPage(operation.document(), 0);
  const PdfBitmap bitmap = page.render(0, 14142, 14142, 36.0);
  EXPECT_EQ(bitmap.rows().height, 14142);
}

TEST(PdfRenderTime, ARenderPastItsTimeIsAbandonedAndTheNextOneRuns) {
  const TempDir scratch;
  const fs::path slow = writePdf(scratch, "slow.pdf", test_support::slowRenderPdf());
  PdfLimits hurried;
  hurried.render_time = std::chrono::milliseconds(50);
  expectRefusedWithin(
      {"render", [&] { renderPdfPage(slow, 0, 300.0, scratch / "slow.png", hurried); }},
      "PDF library could not render PDF page 0");
  EXPECT_FALSE(fs::exists(scratch / "slow.png"));
  // Reading the page is no render: it has no time limit.
  EXPECT_EQ(inspectPdf(slow, hurried).pages.at(0).path_objects, 1000);

  const fs::path probe = writePdf(scratch, "probe.pdf", test_support::inkProbePdf(""));
  EXPECT_EQ(renderPdfPage(probe, 0, 36.0, scratch / "probe.png").width_px, 306);
}

}  // namespace
}  // namespace ravo
