#include "intake/pdf/pdf_helper_client.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "intake/pdf/pdf_document.h"
#include "intake/raster/raster_image.h"
#include "platform/process.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

// How long the output may stay quiet before the helper's end is looked for.
constexpr std::chrono::milliseconds kQuietInterval{20};

// One run of the helper: its reply, or `failure` for every ending that
// brought none (a limit passed, a kill, a crash, a cut or malformed reply,
// or more output than the reply).
template <class Reply, class ReadReply>
Reply runHelper(const PdfHelperConfig& helper, const PdfHelperCall& call, ReadReply readReply,
                const std::string& failure) {
  platform::ProcessOptions options;
  options.program = helper.program;
  options.arguments = pdfHelperArguments(call);
  options.standard_output = platform::ChildOutput::captured();
  options.standard_error = platform::ChildOutput::toFile("/dev/null");
  options.limits.cpu_time = helper.cpu_time;
  if (kPdfHelperAddressSpaceLimited)
    options.limits.address_space_bytes = kPdfHelperAddressSpaceBytes;
  options.limits.no_core_file = true;
  // A helper whose caller is gone has no one to read its reply.
  options.killed_with_starting_thread = true;
  platform::ChildProcess child(options);
  const platform::Deadline deadline = std::chrono::steady_clock::now() + helper.run_time;

  // Reads what the helper writes until `into` is full, its output ends or
  // the run's time is up. Something the helper left in its group could hold
  // the output open after the helper ended: the helper's end is looked for
  // whenever nothing arrives, and it takes its group along.
  bool late = false;
  const auto source = [&](std::span<char> into) {
    std::size_t placed = 0;
    while (placed < into.size()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        late = true;
        break;
      }
      const std::size_t got =
          child.readOutput(into.subspan(placed), std::min(deadline, now + kQuietInterval));
      placed += got;
      if (child.outputEnded()) break;
      if (got == 0) child.waitUntil(now);
    }
    return placed;
  };
  std::optional<Reply> reply;
  try {
    reply = readReply(source);
  } catch (const PdfReplyFormatError&) {
    // No reply will come: nothing is waited for.
  }
  std::optional<int> code;
  if (reply && !late) code = child.waitUntil(deadline);
  if (!code) code = child.killGroup();
  if (!reply || late || *code != 0) throw std::invalid_argument(failure);
  if (const auto* refusal = std::get_if<PdfHelperRefusal>(&*reply)) {
    throwPdfHelperRefusal(*refusal);
  }
  return std::move(*reply);
}

bool hasPixelSize(const PdfRenderedPixels& pixels, double dpi) {
  try {
    return pixels.width_px == pdfPixelSize(pixels.page.width_pt, dpi) &&
           pixels.height_px == pdfPixelSize(pixels.page.height_pt, dpi);
  } catch (const std::invalid_argument&) {
    return false;
  }
}

}  // namespace

void requirePdfHelper(const fs::path& program) {
  std::error_code error;
  if (!fs::is_regular_file(program, error) || ::access(program.c_str(), X_OK) != 0) {
    throw std::runtime_error("PDF render helper is missing: " + program.string());
  }
}

PdfRenderedPixels renderPdfPixelsInHelper(const PdfHelperConfig& helper, const fs::path& path,
                                          std::int32_t page_index, double dpi) {
  using Reply = std::variant<PdfHelperRefusal, PdfRenderedPixels>;
  const std::string failure = "PDF library could not render PDF page " + std::to_string(page_index);
  Reply reply = runHelper<Reply>(helper, {PdfHelperJob::render, path, page_index, dpi},
                                 readRenderReply, failure);
  PdfRenderedPixels pixels = std::get<PdfRenderedPixels>(std::move(reply));
  // A page whose facts do not give the bitmap's size is no render of it.
  if (!hasPixelSize(pixels, dpi)) throw std::invalid_argument(failure);
  return pixels;
}

PdfRender renderPdfPageInHelper(const PdfHelperConfig& helper, const fs::path& path,
                                std::int32_t page_index, double dpi, const fs::path& output_png) {
  const auto started = std::chrono::steady_clock::now();
  PdfRender render;
  {
    const PdfRenderedPixels pixels = renderPdfPixelsInHelper(helper, path, page_index, dpi);
    saveBgraImage(pixels.rows(), output_png, "PDF raster output");
    render.page = pixels.page;
    render.width_px = pixels.width_px;
    render.height_px = pixels.height_px;
  }
  render.output_png = output_png;
  render.dpi = dpi;
  render.elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return render;
}

VectorDimensionExtraction extractVectorDimensionsInHelper(const PdfHelperConfig& helper,
                                                          const fs::path& path,
                                                          std::int32_t page_index, double dpi,
                                                          std::string drawing_id) {
  using Reply = std::variant<PdfHelperRefusal, VectorDimensionExtraction>;
  Reply reply =
      runHelper<Reply>(helper, {PdfHelperJob::vectors, path, page_index, dpi}, readVectorsReply,
                       "PDF library could not read PDF page " + std::to_string(page_index));
  VectorDimensionExtraction extraction = std::get<VectorDimensionExtraction>(std::move(reply));
  extraction.response.drawing_id = std::move(drawing_id);
  return extraction;
}

}  // namespace ravo
