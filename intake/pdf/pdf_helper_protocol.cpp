/*
 * Carries the helper's command line and its single reply frame in both directions. The helper's
 * PdfReplyWriter puts the magic and kind byte, then walks the fields through FieldWriter into put.
 * put buffers small pieces and sends blocks of kBufferBytes or more straight to the descriptor,
 * spliced when it is a pipe; endFrame flushes and, after a splice, waits for the pipe to drain.
 * The service's readRenderReply and readVectorsReply build a ReplyReader over the source, check
 * the header, let refusalOr choose the refusal or the expected kind, fill the fields through
 * FieldReader, and require that nothing follows. pageInfo, box and extraction are shared by both
 * sides, so the field order cannot drift.
 */
#include "intake/pdf/pdf_helper_protocol.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "platform/process_resources.h"

namespace ravo {
namespace {

// Fields are copied as raw memory on both sides, so the little-endian wire format the header
// promises holds only on a little-endian machine.
static_assert(std::endian::native == std::endian::little,
              "the reply is written and read in the machine's byte order");

constexpr std::string_view kMagic = "RAVOPDF1";
// The size of the reader's buffer and the writer's buffer, the threshold at which a block bypasses
// them, and the piece size in which a text grows.
constexpr std::size_t kBufferBytes = 1 << 20;
// At most this many list items are reserved before any of them has arrived.
constexpr std::size_t kListReserveAtMost = 1 << 16;

// These values are the wire's kind byte; readHeader accepts only 1 to 3.
enum class ReplyKind : std::uint8_t { refusal = 1, render = 2, vectors = 3 };

const char* const kUsage = "Usage: ravo-pdf-helper render|vectors <pdf> <page> <dpi>";

// Every reading failure ends here; runHelper catches this class and treats it as no reply.
[[noreturn]] void malformed(const std::string& what) {
  throw PdfReplyFormatError("PDF helper reply is malformed: " + what);
}

// The reading side: a buffer over the source, every byte counted against
// the reply's bound.
class ReplyReader {
 public:
  // The source is held by reference, so it must outlive the reader; the buffer is allocated once.
  explicit ReplyReader(const PdfReplySource& source) : source_(source), buffer_(kBufferBytes) {}

  // The whole size is charged before any byte is asked for, so a read past the reply's bound fails
  // without reading. Buffered bytes are used first; only when the buffer is empty and at least a
  // buffer's worth is still wanted does the read go straight into the target. Example: 3 MiB
  // wanted with an empty buffer makes one 3 MiB source call.
  void take(void* out, std::size_t size) {
    charge(size);
    auto* target = static_cast<char*>(out);
    while (size > 0) {
      if (begin_ == end_) {
        // Large reads skip the buffer.
        if (size >= buffer_.size()) {
          // The source places fewer bytes than asked only once the output has ended, so a short
          // direct read means the reply was cut.
          if (source_(std::span<char>(target, size)) != size) malformed("it ends early");
          return;
        }
        refill();
        // A refill that placed nothing means the output has ended.
        if (begin_ == end_) malformed("it ends early");
      }
      const std::size_t step = std::min(size, end_ - begin_);
      std::memcpy(target, buffer_.data() + begin_, step);
      begin_ += step;
      target += step;
      size -= step;
    }
  }

  // T is copied bytewise, sizeof T bytes, with no conversion.
  template <class T>
  T number() {
    T value;
    take(&value, sizeof value);
    return value;
  }

  bool flag() {
    const auto value = number<std::uint8_t>();
    if (value > 1) malformed("a flag is neither 0 nor 1");
    return value == 1;
  }

  // Memory grows with the bytes that really arrive, never with a length a
  // broken reply merely declares.
  std::string text() {
    // The declared length is checked against what the bound still allows after its own 8-byte
    // count was charged. Example: a text that declares 3 GiB but whose output ends after 10 bytes
    // grows one 1 MiB piece and fails in take, never allocating 3 GiB.
    const auto size = number<std::uint64_t>();
    if (size > remaining()) malformed("a text is longer than the reply may be");
    std::string value;
    while (value.size() < size) {
      const std::size_t piece = static_cast<std::size_t>(
          std::min<std::uint64_t>(size - value.size(), kBufferBytes));
      const std::size_t at = value.size();
      value.resize(at + piece);
      take(value.data() + at, piece);
    }
    return value;
  }

  // A list's length, which its items (each at least `item_bytes`) must fit
  // into what the reply may still take.
  std::size_t count(std::size_t item_bytes) {
    // Dividing the remaining bound rather than multiplying the count cannot overflow. Example: 400
    // bytes remaining and 40-byte items allow at most 10 items.
    const auto size = number<std::uint64_t>();
    if (size > remaining() / item_bytes) malformed("a list is longer than the reply may be");
    return static_cast<std::size_t>(size);
  }

  // A leftover buffered byte, or any byte a last refill brings, is more output than the reply.
  void end() {
    if (begin_ == end_) refill();
    if (begin_ != end_) malformed("more follows it");
  }

 private:
  std::uint64_t remaining() const { return kMaxPdfHelperReplyBytes - consumed_; }

  // consumed_ never exceeds kMaxPdfHelperReplyBytes, since each charge is checked before it is
  // added.
  void charge(std::size_t size) {
    if (size > remaining()) malformed("it is larger than any reply");
    consumed_ += size;
  }

  // end_ becomes the count placed, zero at the end of the output, and begin_ restarts at the
  // buffer's front.
  void refill() {
    begin_ = 0;
    end_ = source_(std::span<char>(buffer_.data(), buffer_.size()));
  }

  const PdfReplySource& source_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t consumed_ = 0;
};

ReplyKind readHeader(ReplyReader& reader) {
  char magic[kMagic.size()];
  reader.take(magic, sizeof magic);
  if (std::string_view(magic, sizeof magic) != kMagic) malformed("it does not start a reply");
  const auto kind = reader.number<std::uint8_t>();
  // The raw byte is range-checked before the cast, so no out-of-range ReplyKind is ever made.
  if (kind < 1 || kind > 3) malformed("its kind is unknown");
  return static_cast<ReplyKind>(kind);
}

PdfHelperRefusal readRefusal(ReplyReader& reader) {
  const auto refusal_class = reader.number<std::uint8_t>();
  // 1 to 4 are exactly the enum's values, so throwPdfHelperRefusal always finds its case.
  if (refusal_class < 1 || refusal_class > 4) malformed("a refusal's class is unknown");
  PdfHelperRefusal refusal;
  refusal.refusal_class = static_cast<PdfHelperRefusalClass>(refusal_class);
  refusal.text = reader.text();
  return refusal;
}

// ---- The fields, in the order both sides keep ----

template <class Io>
void pageInfo(Io& io, PdfPageInfo& info) {
  // This is the wire order of the page's facts; adding or moving a field here changes writer and
  // reader together. Each field takes sizeof its type, except bools, which take one byte.
  io.field(info.page_index);
  io.field(info.width_pt);
  io.field(info.height_pt);
  io.field(info.object_count);
  io.field(info.text_objects);
  io.field(info.path_objects);
  io.field(info.image_objects);
  io.field(info.other_objects);
  io.field(info.has_vector_content);
  io.field(info.invisible_text_objects);
  io.field(info.undecodable_text_objects);
}

template <class Io>
void box(Io& io, SourceBox& value) {
  io.field(value.x);
  io.field(value.y);
  io.field(value.width);
  io.field(value.height);
}

// The least bytes one item of each list takes on the wire.
constexpr std::size_t kTextItemBytes = 8 + 32;
// Each minimum is what count divides the remaining bound by; an item whose texts are all empty
// takes exactly that many bytes.
constexpr std::size_t kSegmentBytes = 32 + 4 + 1 + 1;
constexpr std::size_t kReadingBytes = 8 + 1 + 8 + 4 + 32;
constexpr std::size_t kErrorBytes = 8;
constexpr std::size_t kCandidateBytes = 8 + 4 + 1 + 1 + 8 + 32;

template <class Io>
void extraction(Io& io, VectorDimensionExtraction& value) {
  // The same walk serves both sides: FieldWriter only reads these fields, FieldReader overwrites
  // them.
  PdfPageVectors& vectors = value.vectors;
  pageInfo(io, vectors.page);
  io.field(vectors.width_px);
  io.field(vectors.height_px);
  io.field(vectors.dpi);
  io.field(vectors.elapsed_ms);
  io.list(vectors.texts, kTextItemBytes, [&io](TextItem& item) {
    io.field(item.text);
    box(io, item.box);
  });
  io.list(vectors.segments, kSegmentBytes, [&io](PathSegment& segment) {
    io.field(segment.x1);
    io.field(segment.y1);
    io.field(segment.x2);
    io.field(segment.y2);
    io.field(segment.subpath);
    io.field(segment.fill);
    io.field(segment.stroke);
  });
  AgentReaderResponse& response = value.response;
  io.list(response.readings, kReadingBytes, [&io](DimensionReading& reading) {
    io.field(reading.constraint_id);
    io.optional(reading.value);
    io.field(reading.confidence);
    // The second argument is the highest valid enumerator; the reader refuses anything larger, the
    // writer ignores it.
    io.enumeration(reading.origin, ReadingOrigin::operator_confirmed);
    box(io, reading.source_bbox);
  });
  // Each error is a text, so it takes at least its 8-byte count.
  io.list(response.errors, kErrorBytes, [&io](std::string& error) { io.field(error); });
  io.list(value.candidates, kCandidateBytes, [&io](VectorDimensionCandidate& candidate) {
    io.field(candidate.text);
    io.enumeration(candidate.kind, VectorDimensionKind::other);
    io.optional(candidate.value);
    io.field(candidate.supported);
    io.field(candidate.reason);
    box(io, candidate.box);
  });
  io.field(value.millimeter_units_verified);
  io.field(value.elapsed_ms);
}

class FieldWriter {
 public:
  // Every byte goes through put_; the writer enforces no bounds, and list ignores item_bytes.
  explicit FieldWriter(std::function<void(const void*, std::size_t)> put) : put_(std::move(put)) {}

  template <class T>
  void field(const T& value) {
    put_(&value, sizeof value);
  }
  // A bool always travels as one byte, 0 or 1, whatever sizeof(bool) is, matching
  // ReplyReader::flag.
  void field(const bool& value) {
    const std::uint8_t byte = value ? 1 : 0;
    put_(&byte, 1);
  }
  // A text of 1 MiB or more reaches put as one block and may bypass the buffer.
  void field(const std::string& value) {
    field(static_cast<std::uint64_t>(value.size()));
    put_(value.data(), value.size());
  }
  // The value follows its flag only when present, so an absent value takes one byte.
  void optional(const std::optional<double>& value) {
    field(value.has_value());
    if (value) field(*value);
  }
  template <class E>
  void enumeration(const E& value, E) {
    field(static_cast<std::uint32_t>(value));
  }
  template <class T, class Item>
  void list(std::vector<T>& items, std::size_t, Item item) {
    field(static_cast<std::uint64_t>(items.size()));
    for (T& each : items) item(each);
  }

 private:
  std::function<void(const void*, std::size_t)> put_;
};

class FieldReader {
 public:
  explicit FieldReader(ReplyReader& reader) : reader_(reader) {}

  template <class T>
  void field(T& value) {
    value = reader_.number<T>();
  }
  void field(bool& value) { value = reader_.flag(); }
  void field(std::string& value) { value = reader_.text(); }
  // Resetting on an absent flag leaves no earlier value behind.
  void optional(std::optional<double>& value) {
    if (reader_.flag()) {
      value = reader_.number<double>();
    } else {
      value.reset();
    }
  }
  template <class E>
  void enumeration(E& value, E last) {
    const auto number = reader_.number<std::uint32_t>();
    // The number is unsigned, so only values above the last enumerator need refusing.
    if (number > static_cast<std::uint32_t>(last)) malformed("a kind or origin is unknown");
    value = static_cast<E>(number);
  }
  template <class T, class Item>
  void list(std::vector<T>& items, std::size_t item_bytes, Item item) {
    const std::size_t size = reader_.count(item_bytes);
    items.clear();
    // Reserved only as far as a first stretch: the rest grows as items
    // arrive, so a broken count costs no more than the bytes behind it.
    items.reserve(std::min<std::size_t>(size, kListReserveAtMost));
    // Each item starts default-constructed and is then filled. Example: a count of one million
    // with 40-byte items reserves only 65 536 places.
    for (std::size_t i = 0; i < size; ++i) item(items.emplace_back());
  }

 private:
  ReplyReader& reader_;
};

// A refusal is accepted whatever job was asked; after either branch, end requires that nothing
// more arrives.
template <class Reply>
Reply refusalOr(ReplyReader& reader, ReplyKind kind, ReplyKind expected,
                const std::function<Reply(ReplyReader&)>& result) {
  if (kind == ReplyKind::refusal) {
    Reply reply = readRefusal(reader);
    reader.end();
    return reply;
  }
  if (kind != expected) malformed("it answers another job");
  Reply reply = result(reader);
  reader.end();
  return reply;
}

// The whole text must be a number: "", "12x" and " 3" are refused, and a value outside int32 gives
// result_out_of_range.
bool parseIndex(std::string_view text, std::int32_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool parseDouble(std::string_view text, double& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// to_chars without a format gives the shortest text that reads back to the same double; for
// example 300.0 becomes "300". 64 characters are more than any double needs.
std::vector<std::string> pdfHelperArguments(const PdfHelperCall& call) {
  char dpi[64];
  const auto written = std::to_chars(dpi, dpi + sizeof dpi, call.dpi);
  return {call.job == PdfHelperJob::render ? "render" : "vectors", call.pdf.string(),
          std::to_string(call.page_index), std::string(dpi, written.ptr)};
}

PdfHelperCall parsePdfHelperArguments(int argc, const char* const* argv) {
  // The program's name plus the four arguments.
  if (argc != 5) throw std::invalid_argument(kUsage);
  PdfHelperCall call;
  const std::string_view job = argv[1];
  if (job == "render") {
    call.job = PdfHelperJob::render;
  } else if (job == "vectors") {
    call.job = PdfHelperJob::vectors;
  } else {
    throw std::invalid_argument(kUsage);
  }
  call.pdf = argv[2];
  if (!parseIndex(argv[3], call.page_index) || !parseDouble(argv[4], call.dpi)) {
    throw std::invalid_argument(kUsage);
  }
  return call;
}

// invalid_argument and out_of_range derive from logic_error, so they are tested first; every
// exception that is no logic_error, runtime_error subclasses included, travels as runtime_error.
PdfHelperRefusalClass refusalClassOf(const std::exception& error) {
  if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr) {
    return PdfHelperRefusalClass::invalid_argument;
  }
  if (dynamic_cast<const std::out_of_range*>(&error) != nullptr) {
    return PdfHelperRefusalClass::out_of_range;
  }
  if (dynamic_cast<const std::logic_error*>(&error) != nullptr) {
    return PdfHelperRefusalClass::logic_error;
  }
  return PdfHelperRefusalClass::runtime_error;
}

void throwPdfHelperRefusal(const PdfHelperRefusal& refusal) {
  switch (refusal.refusal_class) {
    case PdfHelperRefusalClass::invalid_argument:
      throw std::invalid_argument(refusal.text);
    case PdfHelperRefusalClass::out_of_range:
      throw std::out_of_range(refusal.text);
    case PdfHelperRefusalClass::logic_error:
      throw std::logic_error(refusal.text);
    case PdfHelperRefusalClass::runtime_error:
      throw std::runtime_error(refusal.text);
  }
  // Reached only for a value outside the enum, which readRefusal never produces.
  throw std::logic_error("Unknown PdfHelperRefusalClass value");
}

BgraRows PdfRenderedPixels::rows() const {
  // The stride equals the row's bytes, so the rows are tightly packed.
  return BgraRows{pixels.get(), width_px, height_px, 4 * static_cast<std::size_t>(width_px)};
}

namespace {

// Decided once, in the constructor; a failed fstat counts as no pipe.
bool isPipe(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

[[noreturn]] void cannotWrite(int error_number) {
  throw PdfReplyWriteError(std::string("PDF helper could not write its reply: ") +
                           std::strerror(error_number));
}

}  // namespace

PdfReplyWriter::PdfReplyWriter(int fd) : fd_(fd), to_pipe_(isPipe(fd)) {
  buffer_.reserve(kBufferBytes);
}

// started_ is set before any write, so started() reports a begun frame even if the write then
// fails. The buffer is flushed first whenever the piece would not fit, which keeps bytes in order.
// Example: with 900 KiB buffered, a 200 KiB piece flushes the 900 KiB and is buffered; a 4 MiB
// piece flushes and then goes out directly.
void PdfReplyWriter::put(const void* data, std::size_t size) {
  started_ = true;
  const char* bytes = static_cast<const char*>(data);
  if (buffer_.size() + size > kBufferBytes) {
    flush();
    if (size >= kBufferBytes) {
      // Large blocks (pixel rows) go out as they stand: tens of megabytes
      // copied into a pipe cost as much as the reader's copy out of it.
      if (to_pipe_) {
        spliceAll(bytes, size);
      } else {
        writeAll(bytes, size);
      }
      return;
    }
  }
  buffer_.insert(buffer_.end(), bytes, bytes + size);
}

void PdfReplyWriter::flush() {
  writeAll(buffer_.data(), buffer_.size());
  buffer_.clear();
}

// Short writes continue from where they stopped; EINTR is retried; any other error throws.
void PdfReplyWriter::writeAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd_, data, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      cannotWrite(errno);
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
}

// vmsplice may move fewer bytes than asked, so the loop continues; spliced_ makes endFrame wait
// for the reader.
void PdfReplyWriter::spliceAll(const char* data, std::size_t size) {
  spliced_ = true;
  while (size > 0) {
    iovec block{const_cast<char*>(data), size};
    const ssize_t moved = ::vmsplice(fd_, &block, 1, 0);
    if (moved < 0) {
      if (errno == EINTR) continue;
      cannotWrite(errno);
    }
    data += moved;
    size -= static_cast<std::size_t>(moved);
  }
}

// FIONREAD on the pipe counts the bytes not yet read, polled every 200 microseconds until none
// remain.
void PdfReplyWriter::endFrame() {
  flush();
  if (!spliced_) return;
  // The reader is reading already: what is left is at most the pipe's last
  // fill. A reader that stopped leaves this waiting until the service ends
  // the run.
  for (;;) {
    int unread = 0;
    if (::ioctl(fd_, FIONREAD, &unread) != 0) cannotWrite(errno);
    if (unread == 0) return;
    ::usleep(200);
  }
}

void PdfReplyWriter::writeRefusal(const PdfHelperRefusal& refusal) {
  FieldWriter out([this](const void* data, std::size_t size) { put(data, size); });
  // The magic goes through put, not field, so it has no length prefix.
  put(kMagic.data(), kMagic.size());
  out.field(static_cast<std::uint8_t>(ReplyKind::refusal));
  out.field(static_cast<std::uint8_t>(refusal.refusal_class));
  out.field(refusal.text);
  endFrame();
}

void PdfReplyWriter::writeRender(const PdfPageInfo& page, const BgraRows& rows) {
  FieldWriter out([this](const void* data, std::size_t size) { put(data, size); });
  put(kMagic.data(), kMagic.size());
  out.field(static_cast<std::uint8_t>(ReplyKind::render));
  // A copy, since pageInfo takes its fields by non-const reference.
  PdfPageInfo info = page;
  pageInfo(out, info);
  out.field(rows.width);
  out.field(rows.height);
  const std::size_t row_bytes = 4 * static_cast<std::size_t>(rows.width);
  // Contiguous rows go as one block, normally large enough to bypass the buffer; otherwise row by
  // row. Either way the reader receives packed rows and the source's stride never travels.
  if (rows.stride == row_bytes) {
    put(rows.data, row_bytes * static_cast<std::size_t>(rows.height));
  } else {
    for (std::int32_t y = 0; y < rows.height; ++y) {
      put(rows.data + static_cast<std::size_t>(y) * rows.stride, row_bytes);
    }
  }
  endFrame();
}

void PdfReplyWriter::writeVectors(const VectorDimensionExtraction& value) {
  FieldWriter out([this](const void* data, std::size_t size) { put(data, size); });
  put(kMagic.data(), kMagic.size());
  out.field(static_cast<std::uint8_t>(ReplyKind::vectors));
  // The field walk is shared with the reading side, which fills the fields;
  // the writer's side of it only reads them.
  extraction(out, const_cast<VectorDimensionExtraction&>(value));
  endFrame();
}

std::variant<PdfHelperRefusal, PdfRenderedPixels> readRenderReply(const PdfReplySource& source) {
  using Reply = std::variant<PdfHelperRefusal, PdfRenderedPixels>;
  ReplyReader reader(source);
  const ReplyKind kind = readHeader(reader);
  return refusalOr<Reply>(reader, kind, ReplyKind::render, [](ReplyReader& r) -> Reply {
    FieldReader in(r);
    PdfRenderedPixels rendered;
    pageInfo(in, rendered.page);
    in.field(rendered.width_px);
    in.field(rendered.height_px);
    // The size is checked before allocating, with the product in 64 bits so it cannot overflow; a
    // zero width or height is refused too.
    if (rendered.width_px < 1 || rendered.height_px < 1 ||
        static_cast<std::uint64_t>(rendered.width_px) *
                static_cast<std::uint64_t>(rendered.height_px) >
            kMaxRasterPixels) {
      malformed("its size is outside the pixel limit");
    }
    const std::size_t bytes = 4 * static_cast<std::size_t>(rendered.width_px) *
                              static_cast<std::size_t>(rendered.height_px);
    // Every byte is overwritten by the reply: no zero fill first.
    rendered.pixels = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    // adviseHugePages is only a hint for the large buffer; the bytes arrive the same either way.
    platform::adviseHugePages(rendered.pixels.get(), bytes);
    // One take for the whole bitmap: at 1 MiB or more, after whatever the buffer already holds, it
    // reads straight from the source into the pixels.
    r.take(rendered.pixels.get(), bytes);
    return rendered;
  });
}

std::variant<PdfHelperRefusal, VectorDimensionExtraction> readVectorsReply(
    const PdfReplySource& source) {
  using Reply = std::variant<PdfHelperRefusal, VectorDimensionExtraction>;
  ReplyReader reader(source);
  const ReplyKind kind = readHeader(reader);
  return refusalOr<Reply>(reader, kind, ReplyKind::vectors, [](ReplyReader& r) -> Reply {
    FieldReader in(r);
    VectorDimensionExtraction value;
    extraction(in, value);
    return value;
  });
}

}  // namespace ravo
