#pragma once
// A PDF page rendered to a PNG preview, in this process. The PNG goes
// through the image writer every intake PNG shares (OCCT), which is why this
// lives apart from the rest of the PDF layer: the PDF helper program renders
// without it.

#include <cstdint>
#include <filesystem>

#include "intake/pdf/pdf_limits.h"
#include "intake/vector/pdf_page_vectors.h"

namespace ravo {

struct PdfRender {
  PdfPageInfo page;
  std::filesystem::path output_png;  // as given
  std::int32_t width_px = 0;
  std::int32_t height_px = 0;
  double dpi = 0.0;
  // From after the DPI check (lock waiting included) to after the PNG was
  // written, steady clock.
  double elapsed_ms = 0.0;
};

// renderPdfPageRows (pdf_document.h) into a PNG at `output_png`. Throws its
// failures and those of saveBgraImage ("PDF raster output"). Nothing is
// written unless the render succeeded.
PdfRender renderPdfPage(const std::filesystem::path& path, std::int32_t page_index, double dpi,
                        const std::filesystem::path& output_png,
                        const PdfLimits& limits = PdfLimits{});

}  // namespace ravo
