// Damaged PDF files through every PDF operation: each file ends as a result
// or as one of the system's own errors, never as a crash, a hang or a
// library message. The files are the shared fixtures with bytes changed,
// cut short or with whole objects taken out, from a fixed random seed.
//
// RAVO_PDF_MUTATIONS sets how many files one run makes (see
// run_pdf_robustness_asan.sh for the sanitizer run over 2 000).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "intake/pdf/pdf_document.h"
#include "intake/pdf/pdf_preview.h"
#include "intake/pdf/pdf_vector_extraction.h"
#include "tests/fixtures/pdf/pdf_fixture_sheets.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

std::size_t mutationCount() {
  const char* text = std::getenv("RAVO_PDF_MUTATIONS");
  return text != nullptr ? std::stoul(text) : 300;
}

std::size_t below(std::mt19937_64& random, std::size_t bound) {
  return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
}

// One of three damages, by turn: bytes overwritten, the file cut short, or
// one "n 0 obj ... endobj" taken out (the cross-reference table then points
// at the wrong places).
std::string mutate(const std::string& seed, std::size_t turn, std::mt19937_64& random) {
  std::string bytes = seed;
  switch (turn % 3) {
    case 0: {
      const std::size_t changes = 1 + below(random, 8);
      for (std::size_t i = 0; i < changes; ++i) {
        bytes[below(random, bytes.size())] = static_cast<char>(below(random, 256));
      }
      return bytes;
    }
    case 1:
      return bytes.substr(0, below(random, bytes.size()));
    default: {
      std::vector<std::pair<std::size_t, std::size_t>> objects;
      for (std::size_t at = bytes.find(" 0 obj"); at != std::string::npos;
           at = bytes.find(" 0 obj", at + 1)) {
        const std::size_t start = bytes.rfind('\n', at) + 1;
        const std::size_t end = bytes.find("endobj", at);
        if (end != std::string::npos) {
          objects.emplace_back(start, end + 6 - start);
        }
      }
      const auto [start, length] = objects[below(random, objects.size())];
      return bytes.erase(start, length);
    }
  }
}

// The system's own failure texts for PDF input, and nothing else.
const std::regex kOwnFailure(
    "(PDF input is empty: |Cannot open PDF input: |Failed while reading PDF input: |"
    "Cannot load PDF input '|PDF input contains no pages: |Cannot load PDF page [0-9]+: |"
    "PDF page [0-9]+ has invalid dimensions$|PDF page index -?[0-9]+ is outside |"
    "Requested PDF raster dimensions are outside integer range$|"
    "PDF page [0-9]+ would render to |PDF page [0-9]+ has more than 1000000 objects$|"
    "PDF page [0-9]+ nests forms deeper than 64 levels$|"
    "PDF page [0-9]+ needs more than 2147483648 bytes$|"
    "PDF library |PDF text contains ).*");

struct Outcomes {
  int results = 0;
  int refusals = 0;
};

template <class Operation>
void expectResultOrOwnFailure(const char* what, std::size_t index, Operation&& operation,
                              Outcomes& outcomes) {
  try {
    operation();
    ++outcomes.results;
  } catch (const std::exception& error) {
    ++outcomes.refusals;
    EXPECT_TRUE(std::regex_match(error.what(), kOwnFailure))
        << what << " of mutated file " << index << ": " << error.what();
  }
}

TEST(PdfRobustness, DamagedFilesEndAsResultsOrOwnErrors) {
  const test_support::TempDir scratch;
  const std::vector<std::string> seeds = test_support::robustnessSeedPdfs();
  std::mt19937_64 random(20240517);
  Outcomes outcomes;
  const std::size_t count = mutationCount();
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path pdf = scratch / "damaged.pdf";
    test_support::writeFileBytes(pdf, mutate(seeds[i % seeds.size()], i / seeds.size(), random));
    expectResultOrOwnFailure(
        "inspectPdf", i, [&] { inspectPdf(pdf); }, outcomes);
    expectResultOrOwnFailure(
        "renderPdfPage", i, [&] { renderPdfPage(pdf, 0, 36.0, scratch / "damaged.png"); },
        outcomes);
    expectResultOrOwnFailure(
        "extractVectorDimensions", i, [&] { extractVectorDimensions(pdf, 0, 72.0, "damaged"); },
        outcomes);
  }
  // Both kinds of ending occur, or the damage was not damage.
  EXPECT_GT(outcomes.results, 0);
  EXPECT_GT(outcomes.refusals, 0);
}

}  // namespace
}  // namespace ravo
