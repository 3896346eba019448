/*
 * Wraps MuPDF in one process-wide context, created once with counting allocators. It opens a
 * document from bytes held in memory, loads pages into a model and renders a page into a BGRA
 * bitmap under a time limit. Each library call that can raise sits in a small wrapper with its own
 * fz_try frame and returns 0 or null. The C++ caller then checks the memory budget first and
 * throws its own exception. PdfOperation fixes the order of a whole operation: take the lock,
 * start the library, open a budget, load the document; loadPdfPage and PdfPage::render run while
 * that lock is held.
 */
#include "intake/pdf/pdf_library.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "intake/pdf/pdf_content_reader.h"
#include "intake/pdf/pdf_form_nesting.h"
#include "platform/files.h"

namespace ravo {
namespace {

// Set once by ensurePdfLibraryInitialized and cleared by the exit handler; pdfContext returns it,
// so every wrapper and deleter shares this one context.
fz_context* g_context = nullptr;
std::once_flag g_initialized;

// What the library reported, copied out of its error state inside the catch.
struct LibraryFault {
  // The library's error code from fz_caught; loadErrorCode compares it with FZ_ERROR_MEMORY.
  int code;
  // Filled with snprintf, so a longer message is cut to 255 characters plus the terminator.
  char message[256];
};

// Valid only inside an fz_catch block, where fz_caught and fz_caught_message read the error just
// caught.
void recordFault(fz_context* ctx, LibraryFault* fault) {
  fault->code = fz_caught(ctx);
  std::snprintf(fault->message, sizeof fault->message, "%s", fz_caught_message(ctx));
}

// The library reports through callbacks that print by default; this system's
// messages are its own exceptions.
void ignoreLibraryMessage(void*, const char*) {}

// Dropping the context releases what the library still holds through the counting free, and
// clearing g_context makes PdfMemoryBudget's destructor skip fz_empty_store.
void destroyPdfLibraryAtExit() {
  // A thread still inside a PDF operation at exit keeps the library.
  if (pdfLibraryMutex().try_lock()) {
    fz_drop_context(g_context);
    g_context = nullptr;
    pdfLibraryMutex().unlock();
  }
}

// ---- Library calls that may raise an error, each caught in its own frame ----

struct OpenedDocument {
  // Set only on success; from then the caller owns it and wraps it in a PdfHandle.
  pdf_document* document;
  int locked;  // the empty password does not open it
  // 0 for a locked document, whose pages are not counted.
  int page_count;
};

// Returns 1 with `out` filled, or 0 with `fault` filled and nothing left open. fz_open_memory
// reads the caller's bytes in place, so they must outlive the document; the stream reference is
// dropped on both paths through fz_always.
int openDocument(fz_context* ctx, const unsigned char* bytes, std::size_t size, OpenedDocument* out,
                 LibraryFault* fault) {
  fz_stream* stream = nullptr;
  pdf_document* document = nullptr;
  // fz_var keeps these values reliable across the longjmp behind fz_catch, so the catch sees what
  // the try assigned.
  fz_var(stream);
  fz_var(document);
  fz_try(ctx) {
    stream = fz_open_memory(ctx, bytes, size);
    document = pdf_open_document_with_stream(ctx, stream);
    // Trying the empty password first lets encrypted documents that need no password open; only a
    // failed attempt marks the document locked.
    out->locked =
        pdf_needs_password(ctx, document) && !pdf_authenticate_password(ctx, document, "");
    out->page_count = out->locked ? 0 : pdf_count_pages(ctx, document);
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) {
    // Null when the open itself failed; the library's drop functions accept null.
    pdf_drop_document(ctx, document);
    recordFault(ctx, fault);
    return 0;
  }
  out->document = document;
  return 1;
}

struct OpenedPage {
  pdf_page* page;
  fz_rect bounds;
  fz_matrix transform;
};

// Returns 1 and fills `out`, or 0 with nothing left loaded; no fault is recorded because the page
// failure message is fixed.
int openPage(fz_context* ctx, pdf_document* document, int index, OpenedPage* out) {
  pdf_page* page = nullptr;
  fz_var(page);
  fz_try(ctx) {
    page = pdf_load_page(ctx, document, index);
    fz_rect mediabox;
    // The mediabox output is discarded; the transform is kept so loadPdfPage can derive user_unit
    // from it.
    pdf_page_transform(ctx, page, &mediabox, &out->transform);
    out->bounds = pdf_bound_page(ctx, page);
  }
  fz_catch(ctx) {
    // A pdf_page begins with its fz_page, so the cast lets the generic drop release it.
    fz_drop_page(ctx, reinterpret_cast<fz_page*>(page));
    return 0;
  }
  out->page = page;
  return 1;
}

// A white, opaque bitmap with blue, green, red and alpha bytes.
fz_pixmap* newWhiteBitmap(fz_context* ctx, int width, int height) {
  fz_pixmap* pixmap = nullptr;
  fz_var(pixmap);
  fz_try(ctx) {
    // The final 1 adds an alpha channel, giving the four components that PdfBitmap::rows checks;
    // clearing every byte to 255 makes each pixel opaque white.
    pixmap = fz_new_pixmap(ctx, fz_device_bgr(ctx), width, height, nullptr, 1);
    fz_clear_pixmap_with_value(ctx, pixmap, 255);
  }
  fz_catch(ctx) {
    fz_drop_pixmap(ctx, pixmap);
    return nullptr;
  }
  return pixmap;
}

// Returns 0 only when the library raises an error; render checks the budget and the watchdog
// before trusting this result.
int drawPage(fz_context* ctx, pdf_page* page, fz_matrix transform, fz_pixmap* pixmap,
             fz_cookie* cookie) {
  fz_device* device = nullptr;
  fz_var(device);
  fz_try(ctx) {
    device = fz_new_draw_device(ctx, fz_identity, pixmap);
    // "Print" selects the optional content shown when printing; this call draws annotations and
    // widgets as well as the page contents.
    pdf_run_page_with_usage(ctx, page, device, transform, "Print", cookie);
    // Closing before dropping flushes the device's pending drawing into the pixmap.
    fz_close_device(ctx, device);
  }
  fz_always(ctx) { fz_drop_device(ctx, device); }
  fz_catch(ctx) { return 0; }
  return 1;
}

// Which load failure the library's report stands for, as closely as it tells.
std::uint32_t loadErrorCode(const LibraryFault& fault) {
  // Memory failures map to 1, a message containing "encryption" to 5 ("unsupported security
  // scheme"), and any other fault to 3 ("format error"). A locked document opens without a fault
  // and gets its 4 in loadPdfDocument.
  if (fault.code == FZ_ERROR_MEMORY) {
    return 1;
  }
  if (std::string_view(fault.message).find("encryption") != std::string_view::npos) {
    return 5;
  }
  return 3;
}

std::string pageLoadMessage(std::int32_t index) {
  // Example: index 3 gives "Cannot load PDF page 3: page error".
  return "Cannot load PDF page " + std::to_string(index) + ": " + pdfErrorText(6);
}

// Sets a cookie's abort once the time limit has passed, unless stopped
// first. The library reads the flag between operators, and the memory
// budget refuses its allocations from then on (PdfAbortLink), so a render
// stops at the next operator or the next allocation. One drawing operation
// that allocates nothing more (the scan of one huge path) still runs to its
// end.
class RenderWatchdog {
 public:
  // abort_flag_ must outlive the watchdog; render passes its cookie's flag, which is declared
  // before the watchdog.
  RenderWatchdog(int& abort_flag, std::chrono::milliseconds limit)
      : abort_flag_(abort_flag), thread_([this, limit] { watch(limit); }) {}
  // The destructor always joins, so the thread never outlives the flag it writes, even when the
  // scope is left by an exception.
  ~RenderWatchdog() { stop(); }

  RenderWatchdog(const RenderWatchdog&) = delete;
  RenderWatchdog& operator=(const RenderWatchdog&) = delete;

  // Whether the limit passed before the render ended.
  bool stop() {
    {
      // ended_ is set under the mutex so watch cannot test the predicate and then miss the notify.
      const std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) {
      thread_.join();
    }
    // Read after join, so the other thread no longer writes fired_.
    return fired_;
  }

 private:
  void watch(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for with a predicate returns false only when the limit passed with ended_ still false;
    // spurious wakeups wait again. Example: a 20000 ms limit and a 3 s render: stop sets ended_,
    // the predicate turns true and nothing fires.
    if (!changed_.wait_for(lock, limit, [this] { return ended_; })) {
      fired_ = true;
      // atomic_ref because the rendering thread reads this int at the same time, through the
      // cookie and through admit.
      std::atomic_ref<int>(abort_flag_).store(1);
    }
  }

  int& abort_flag_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace

// Null before initialization and after the exit handler has dropped the context.
fz_context* pdfContext() { return g_context; }

std::mutex& pdfLibraryMutex() {
  // A function-local static, so it exists whenever the exit handler or the first operation asks
  // for it.
  static std::mutex mutex;
  return mutex;
}

void ensurePdfLibraryInitialized() {
  // If the lambda throws, call_once leaves the flag unset and a later call tries again.
  std::call_once(g_initialized, [] {
    // Every allocation of the library is counted against the memory budget
    // of the operation in progress.
    static const fz_alloc_context allocator{nullptr, pdfCountedMalloc, pdfCountedRealloc,
                                            pdfCountedFree};
    fz_context* ctx = fz_new_context(&allocator, nullptr, FZ_STORE_DEFAULT);
    if (ctx == nullptr) {
      throw std::runtime_error("PDF library could not be initialized");
    }
    fz_set_warning_callback(ctx, ignoreLibraryMessage, nullptr);
    fz_set_error_callback(ctx, ignoreLibraryMessage, nullptr);
    g_context = ctx;
    std::atexit(destroyPdfLibraryAtExit);
  });
}

std::string pdfErrorText(std::uint32_t code) {
  switch (code) {
    case 0:
      return "success";
    case 1:
      return "unknown error";
    case 2:
      return "file error";
    case 3:
      return "format error";
    case 4:
      return "password required or incorrect";
    case 5:
      return "unsupported security scheme";
    case 6:
      return "page error";
    default:
      // Example: code 9 gives "unrecognized error code 9".
      return "unrecognized error code " + std::to_string(code);
  }
}

std::string readPdfBytes(const std::filesystem::path& path) {
  std::string bytes;
  try {
    bytes = platform::readWholeFile(path);
  } catch (const platform::FileError& error) {
    // The failing step chooses the wording; only the path is reported, not the file layer's own
    // text.
    throw std::runtime_error((error.step() == platform::FileStep::open
                                  ? "Cannot open PDF input: "
                                  : "Failed while reading PDF input: ") +
                             path.string());
  }
  // An empty file is refused as the input's fault before the library sees it.
  if (bytes.empty()) {
    throw std::invalid_argument("PDF input is empty: " + path.string());
  }
  return bytes;
}

void PdfLibraryDrop::operator()(pdf_document* document) const {
  // Uses the global context, so handles must be released before the exit handler clears it.
  pdf_drop_document(pdfContext(), document);
}

void PdfLibraryDrop::operator()(pdf_page* page) const {
  fz_drop_page(pdfContext(), reinterpret_cast<fz_page*>(page));
}

void PdfLibraryDrop::operator()(fz_pixmap* pixmap) const { fz_drop_pixmap(pdfContext(), pixmap); }

PdfDocument::PdfDocument(std::unique_ptr<const std::string> bytes, PdfHandle<pdf_document> document,
                         std::int32_t page_count)
    : bytes_(std::move(bytes)), document_(std::move(document)), page_count_(page_count) {}

PdfDocument loadPdfDocument(const std::filesystem::path& path) {
  // On the heap so the bytes keep their address when the unique_ptr moves into PdfDocument,
  // because the library's stream reads them in place.
  auto bytes = std::make_unique<const std::string>(readPdfBytes(path));
  OpenedDocument opened{};
  LibraryFault fault{};
  if (!openDocument(pdfContext(), reinterpret_cast<const unsigned char*>(bytes->data()),
                    bytes->size(), &opened, &fault)) {
    // The budget is checked before the fault because a refused allocation is what the library then
    // reported; -1 selects the "PDF library" wording.
    throwIfPdfMemoryExhausted(-1);
    throw std::invalid_argument("Cannot load PDF input '" + path.string() +
                                "': " + pdfErrorText(loadErrorCode(fault)));
  }
  // Built before the lock check, so the handle releases the document when the throw below happens.
  PdfDocument document(std::move(bytes), PdfHandle<pdf_document>(opened.document),
                       opened.page_count);
  // Checked again on success, because the library may swallow a refused allocation during
  // authentication or page counting and still open.
  throwIfPdfMemoryExhausted(-1);
  if (opened.locked) {
    throw std::invalid_argument("Cannot load PDF input '" + path.string() +
                                "': " + pdfErrorText(4));
  }
  return document;
}

PdfBitmap::PdfBitmap(PdfHandle<fz_pixmap> pixmap) : pixmap_(std::move(pixmap)) {}

// Checks the layout before exposing the raw buffer: four components and a stride that holds the
// width. Example: width 100 needs a stride of at least 400.
BgraRows PdfBitmap::rows() const {
  fz_context* ctx = pdfContext();
  fz_pixmap* pixmap = pixmap_.get();
  const int width = fz_pixmap_width(ctx, pixmap);
  const int stride = fz_pixmap_stride(ctx, pixmap);
  const unsigned char* samples = fz_pixmap_samples(ctx, pixmap);
  if (samples == nullptr || fz_pixmap_components(ctx, pixmap) != 4 || width < 0 ||
      stride < 4 * width) {
    throw std::runtime_error("PDF library returned an invalid bitmap buffer");
  }
  // The pointer refers into the pixmap's samples, so these rows stay valid only while this bitmap
  // lives.
  return BgraRows{samples, width, fz_pixmap_height(ctx, pixmap), static_cast<std::size_t>(stride)};
}

PdfPage::PdfPage(PdfHandle<pdf_page> page, PdfPageFrame frame, PdfPageModel model)
    : page_(std::move(page)), frame_(frame), model_(std::move(model)) {}

PdfBitmap PdfPage::render(std::int32_t index, std::int32_t width_px, std::int32_t height_px,
                          double dpi, std::chrono::milliseconds time_limit) const {
  fz_context* ctx = pdfContext();
  PdfHandle<fz_pixmap> pixmap(newWhiteBitmap(ctx, width_px, height_px));
  if (!pixmap) {
    throwIfPdfMemoryExhausted(index);
    throw std::runtime_error("PDF library could not allocate the page bitmap");
  }
  // The library applies the page's own transform first; this moves the
  // displayed page's corner to the bitmap's, undoes /UserUnit and scales to
  // the resolution, which makes it page_to_points times dpi / 72.
  const double k = dpi / 72.0 / frame_.user_unit;
  const fz_matrix transform{static_cast<float>(k),
                            0.0f,
                            0.0f,
                            static_cast<float>(k),
                            static_cast<float>(-k * frame_.origin_x),
                            static_cast<float>(-k * frame_.origin_y)};
  // Zero-initialised so abort starts at 0; both the abort link and the watchdog write this one
  // field.
  fz_cookie cookie{};
  bool drawn = false;
  bool late = false;
  {
    // The scope ends the link right after the draw, so later library allocations are not refused
    // because this render's flag was set.
    const PdfAbortLink abort_link(cookie.abort);
    RenderWatchdog watchdog(cookie.abort, time_limit);
    drawn = drawPage(ctx, page_.get(), transform, pixmap.get(), &cookie) != 0;
    // Called explicitly to get fired_; the destructor's second stop then finds the thread already
    // joined.
    late = watchdog.stop();
  }
  // An abandoned render returns as if it had finished: what it drew is
  // dropped.
  throwIfPdfMemoryExhausted(index);
  const std::string failure = "PDF library could not render PDF page " + std::to_string(index);
  // Checked after exhaustion, since a refusal also sets the abort flag. Lateness is the PDF's
  // fault, so invalid_argument; a failure within the time limit is runtime_error.
  if (late) {
    throw std::invalid_argument(failure);
  }
  if (!drawn) {
    throw std::runtime_error(failure);
  }
  return PdfBitmap(std::move(pixmap));
}

// The comma expression starts the library after the lock and before the budget, so start-up
// allocations fall under live and not under the budget.
PdfOperation::PdfOperation(const std::filesystem::path& path, const PdfLimits& limits)
    : lock_(pdfLibraryMutex()),
      budget_((ensurePdfLibraryInitialized(), limits.library_bytes)),
      document_(loadPdfDocument(path)) {}

void checkPdfPageIndex(std::int32_t index, std::int32_t page_count) {
  // Example: page_count 0 rejects every index with "PDF page index 0 is outside [0, 0)".
  if (index < 0 || index >= page_count) {
    throw std::out_of_range("PDF page index " + std::to_string(index) + " is outside [0, " +
                            std::to_string(page_count) + ")");
  }
}

// The form nesting of the raw resources is checked before the library opens the page. The frame
// and model come from the transform and bounds, then the objects are read. After each step the
// budget is checked first, so a refusal wins over that step's own failure.
PdfPage loadPdfPage(const PdfDocument& document, std::int32_t index) {
  fz_context* ctx = pdfContext();
  checkPdfFormNesting(document.handle(), index);
  throwIfPdfMemoryExhausted(index);
  OpenedPage opened{};
  const bool open = openPage(ctx, document.handle(), index, &opened) != 0;
  // Wrapped at once, so every throw below releases the page.
  PdfHandle<pdf_page> page(open ? opened.page : nullptr);
  throwIfPdfMemoryExhausted(index);
  if (!open) {
    throw std::invalid_argument(pageLoadMessage(index));
  }
  const fz_matrix& t = opened.transform;
  // abs absorbs a negative determinant, such as a flipped y axis. Example: a = 2, d = -2, b = c =
  // 0 gives |2·(-2)| = 4, so user_unit is 2.
  const double user_unit =
      std::sqrt(std::abs(static_cast<double>(t.a) * t.d - static_cast<double>(t.b) * t.c));
  const PdfPageFrame frame{opened.bounds.x0, opened.bounds.y0, user_unit};
  PdfPageModel model;
  // A zero or non-finite scale leaves the size and matrix unset here, with no division.
  if (std::isfinite(user_unit) && user_unit > 0.0) {
    // Example: bounds 1224 wide with user_unit 2 give width_pt 612.
    model.width_pt = (static_cast<double>(opened.bounds.x1) - opened.bounds.x0) / user_unit;
    model.height_pt = (static_cast<double>(opened.bounds.y1) - opened.bounds.y0) / user_unit;
    model.page_to_points = PdfMatrix{t.a / user_unit,
                                     t.b / user_unit,
                                     t.c / user_unit,
                                     t.d / user_unit,
                                     (t.e - frame.origin_x) / user_unit,
                                     (t.f - frame.origin_y) / user_unit};
  }
  bool read = false;
  try {
    read = readPdfPageObjects(document.handle(), page.get(), index, model.objects);
  } catch (...) {
    throwIfPdfMemoryExhausted(index);
    throw;
  }
  throwIfPdfMemoryExhausted(index);
  if (!read) {
    throw std::invalid_argument(pageLoadMessage(index));
  }
  return PdfPage(std::move(page), frame, std::move(model));
}

}  // namespace ravo
