#pragma once
// PDF work the service can always stop: a page render and a page's vector
// reading, each in one run of the PDF helper program (ravo-pdf-helper). The
// library's scan conversion of one huge path reads no stop flag and
// allocates nothing, and some text layouts keep the classification busy for
// minutes; a process can be stopped wherever it is.
//
// Each run is a child in its own process group with no inherited
// descriptor, limited in CPU time, address space (4 GiB) and core file
// (none) from its first instruction, and killed with its group when it is
// still running a fixed time after its start; it is killed too once the
// calling thread ends. Nothing of a run outlives the call. Calls on
// different threads run their helpers side by side.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "intake/pdf/pdf_helper_protocol.h"
#include "intake/pdf/pdf_preview.h"
#include "intake/vector/vector_dimensions.h"

namespace ravo {

// Where the helper is and what one run may use. The service always runs
// with the defaults; tests shorten them.
struct PdfHelperConfig {
  std::filesystem::path program;
  // The run's CPU time, all its threads together.
  std::chrono::seconds cpu_time{20};
  // From its start until its group is killed.
  std::chrono::milliseconds run_time{60000};
};

// The address space of one run: room for a render at the pixel cap (800 MB
// of bitmap) within the library's 2 GiB budget, and for the program itself.
constexpr std::uint64_t kPdfHelperAddressSpaceBytes = 4294967296ULL;

// Whether runs get that limit. AddressSanitizer builds run their helper
// without it: the sanitizer reserves terabytes of address space for its
// shadow memory, and the helper would not start.
constexpr bool kPdfHelperAddressSpaceLimited =
#if defined(__SANITIZE_ADDRESS__)
    false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    false;
#else
    true;
#endif
#else
    true;
#endif

// Throws std::runtime_error "PDF render helper is missing: <program>" unless
// the program is a regular file that may be executed.
void requirePdfHelper(const std::filesystem::path& program);

// The rendered page's pixels, as renderPdfPageRows gives them. A run that
// passes a limit, is killed, or ends without one complete, well-formed reply
// throws std::invalid_argument "PDF library could not render PDF page <i>";
// a refusal the helper reports (a bad DPI or page index, the pixel cap, the
// PDF budgets, the library's failures) is thrown again with its own class and
// text; a helper that cannot be started is the process layer's
// platform::ProcessError.
PdfRenderedPixels renderPdfPixelsInHelper(const PdfHelperConfig& helper,
                                          const std::filesystem::path& path,
                                          std::int32_t page_index, double dpi);

// renderPdfPixelsInHelper, then the PNG written here exactly as
// renderPdfPage writes it (saveBgraImage's failures, "PDF raster output").
// Nothing is written unless the render succeeded.
PdfRender renderPdfPageInHelper(const PdfHelperConfig& helper, const std::filesystem::path& path,
                                std::int32_t page_index, double dpi,
                                const std::filesystem::path& output_png);

// extractVectorDimensions in a helper run: the same result, the drawing id
// set here. Endings as renderPdfPixelsInHelper's, with std::invalid_argument
// "PDF library could not read PDF page <i>".
VectorDimensionExtraction extractVectorDimensionsInHelper(const PdfHelperConfig& helper,
                                                          const std::filesystem::path& path,
                                                          std::int32_t page_index, double dpi,
                                                          std::string drawing_id);

}  // namespace ravo
