#pragma once
// How the service and the PDF helper program talk: the helper's command line
// (one job per run) and the one reply it writes on its standard output.
//
// Both sides come from one build, so nothing is versioned. The reply is a
// binary frame: "RAVOPDF1", a kind byte, then the kind's fields, and
// nothing after it. Integers are little-endian and doubles travel as their
// bits, so what the service reads back is exactly what the helper computed.
//   refusal: the exception's class (a byte) and its text
//   render:  the page's facts, width and height, then height rows of
//            4 * width bytes (blue, green, red, alpha), the top row first
//   vectors: the whole VectorDimensionExtraction but the response's drawing
//            id, which is the caller's own input
// A text is a u64 byte count and the bytes; a list is a u64 count and its
// items.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "intake/raster/raster_image.h"
#include "intake/vector/pdf_page_vectors.h"
#include "intake/vector/vector_dimensions.h"

namespace ravo {

enum class PdfHelperJob { render, vectors };

struct PdfHelperCall {
  PdfHelperJob job = PdfHelperJob::render;
  std::filesystem::path pdf;
  std::int32_t page_index = 0;
  double dpi = 0.0;
};

// argv[1..] of the helper for one call: "render" or "vectors", the PDF's
// path, the page index, and the DPI in the shortest decimal text that reads
// back to the same double (NaN and infinities included).
std::vector<std::string> pdfHelperArguments(const PdfHelperCall& call);

// The helper's reading of its argv. Any path is taken, the empty one too:
// the PDF layer refuses what it cannot open, with the text it gives in the
// service's own process. Throws std::invalid_argument "Usage:
// ravo-pdf-helper render|vectors <pdf> <page> <dpi>" for anything else.
PdfHelperCall parsePdfHelperArguments(int argc, const char* const* argv);

// The class of a refusal, which the service throws again with its text.
enum class PdfHelperRefusalClass : std::uint8_t {
  invalid_argument = 1,
  out_of_range = 2,
  logic_error = 3,    // every other logic_error
  runtime_error = 4,  // every other exception that is no bad_alloc
};

struct PdfHelperRefusal {
  PdfHelperRefusalClass refusal_class = PdfHelperRefusalClass::runtime_error;
  std::string text;
};

// The class a caught exception travels as.
PdfHelperRefusalClass refusalClassOf(const std::exception& error);

// Throws the refusal as its class with its text.
[[noreturn]] void throwPdfHelperRefusal(const PdfHelperRefusal& refusal);

// The rendered page as it arrived: tightly packed rows.
struct PdfRenderedPixels {
  PdfPageInfo page;
  std::int32_t width_px = 0;
  std::int32_t height_px = 0;
  std::unique_ptr<std::uint8_t[]> pixels;  // height_px * 4 * width_px bytes

  BgraRows rows() const;
};

// A failure to write the reply (the reader went away): the reply is then
// incomplete, and no other may follow it.
class PdfReplyWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes one reply to a descriptor, buffered; blocks of 1 MiB or more (the
// pixel rows, a long text) go from their own memory to the descriptor
// without a copy. Into a pipe they are not even copied into it: the pipe
// takes the caller's own pages, which must not change, and which whatever
// runs next could reuse, until the reader has taken every byte. So each
// write function writes one whole frame, flushes it, and returns only once
// the reader has taken all of it if any block of the frame went that way.
// Throws PdfReplyWriteError "PDF helper could not write its reply: <system
// text>".
class PdfReplyWriter {
 public:
  explicit PdfReplyWriter(int fd);

  void writeRefusal(const PdfHelperRefusal& refusal);
  void writeRender(const PdfPageInfo& page, const BgraRows& rows);
  void writeVectors(const VectorDimensionExtraction& extraction);

  // Whether a frame was begun: no other may follow then.
  bool started() const { return started_; }

 private:
  void put(const void* data, std::size_t size);
  void flush();
  void writeAll(const char* data, std::size_t size);
  // Hands the pages under the block to the pipe.
  void spliceAll(const char* data, std::size_t size);
  // Every frame ends here: flushes the rest, then, if a block was spliced
  // into the pipe, returns once the pipe is empty.
  void endFrame();

  int fd_;
  bool to_pipe_;
  bool spliced_ = false;
  std::vector<char> buffer_;
  bool started_ = false;
};

// Anything but one complete, well-formed reply of the expected kind (or a
// refusal) followed by the end of the output.
class PdfReplyFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Moves the next bytes of the helper's output into the span; returns how
// many it placed, fewer than asked once the output has ended.
using PdfReplySource = std::function<std::size_t(std::span<char>)>;

// The most a reply may take: the helper cannot hold a larger result within
// its address space, so anything beyond is no result (the pixels of a
// render are bounded by the pixel cap first).
constexpr std::uint64_t kMaxPdfHelperReplyBytes = 4294967296ULL;

// Read the reply to one call. A render's size must be within the pixel cap
// (kMaxRasterPixels); the pixels are read straight into their buffer.
// Throws PdfReplyFormatError.
std::variant<PdfHelperRefusal, PdfRenderedPixels> readRenderReply(const PdfReplySource& source);
std::variant<PdfHelperRefusal, VectorDimensionExtraction> readVectorsReply(
    const PdfReplySource& source);

}  // namespace ravo
