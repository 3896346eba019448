/*
 * Renders one page through renderPdfPageRows and writes the rows to a PNG from inside the row
 * callback. The callback also records the pixel size and the elapsed time.
 */
#include "intake/pdf/pdf_preview.h"

#include <chrono>

#include "intake/pdf/pdf_document.h"
#include "intake/raster/raster_image.h"

namespace ravo {

PdfRender renderPdfPage(const std::filesystem::path& path, std::int32_t page_index, double dpi,
                        const std::filesystem::path& output_png, const PdfLimits& limits) {
  const auto started = std::chrono::steady_clock::now();
  PdfRender render;
  render.page = renderPdfPageRows(
      path, page_index, dpi,
      [&](const PdfPageInfo&, const BgraRows& rows) {
        saveBgraImage(rows, output_png, "PDF raster output");
        render.width_px = rows.width;
        render.height_px = rows.height;
        // Taken after saveBgraImage returns, so the PNG encode is included.
        render.elapsed_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
      },
      limits);
  // Set only after renderPdfPageRows returns.
  render.output_png = output_png;
  render.dpi = dpi;
  return render;
}

}  // namespace ravo
