// The page model is built by a content-stream processor of our own: the
// library parses the operators and hands each one to a callback here, and the
// callbacks keep the graphics and text state that placing text and paths
// needs. The library's own drawing interface would merge the show-text
// operators of one text block and hide form boundaries, which the page facts
// count.
//
// Two worlds meet here. Library errors are longjmps: every library call that
// can raise one sits in a function below whose frame holds only plain data,
// so no longjmp leaves it. Calls that never raise (keeping and dropping
// references, lookups in a loaded font's tables, plain getters) are made
// directly. C++ exceptions must not unwind through the
// library's frames: every callback runs its work under ContentBuilder::guard,
// which stores the exception, stops the interpretation through the cookie and
// lets the library return normally; the exception is rethrown once the
// library is out of the way.

#include "intake/pdf/pdf_content_reader.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "intake/pdf/pdf_form_nesting.h"
#include "intake/pdf/pdf_limits.h"
#include "intake/pdf/pdf_memory_budget.h"

namespace ravo {
namespace {

// ---- Library calls that may raise an error, each caught in its own frame ----

struct PageContents {
  pdf_obj* resources;
  pdf_obj* contents;
};

int readPageContents(fz_context* ctx, pdf_page* page, PageContents* out) {
  fz_try(ctx) {
    out->resources = pdf_page_resources(ctx, page);
    out->contents = pdf_page_contents(ctx, page);
  }
  fz_catch(ctx) { return 0; }
  return 1;
}

pdf_processor* newProcessor(fz_context* ctx, int size) {
  pdf_processor* processor = nullptr;
  fz_var(processor);
  fz_try(ctx) { processor = static_cast<pdf_processor*>(pdf_new_processor(ctx, size)); }
  fz_catch(ctx) { return nullptr; }
  return processor;
}

int processContents(fz_context* ctx, pdf_processor* processor, pdf_document* document,
                    pdf_obj* resources, pdf_obj* contents, fz_cookie* cookie) {
  fz_try(ctx) { pdf_process_contents(ctx, processor, document, resources, contents, cookie); }
  fz_catch(ctx) { return 0; }
  return 1;
}

void closeProcessor(fz_context* ctx, pdf_processor* processor) {
  fz_try(ctx) { pdf_close_processor(ctx, processor); }
  fz_catch(ctx) {}
}

struct FormInfo {
  fz_matrix matrix;
  pdf_obj* resources;
  int object_number;
};

int readFormInfo(fz_context* ctx, pdf_obj* form, FormInfo* out) {
  fz_try(ctx) {
    out->matrix = pdf_xobject_matrix(ctx, form);
    out->resources = pdf_xobject_resources(ctx, form);
    out->object_number = pdf_to_num(ctx, form);
  }
  fz_catch(ctx) { return 0; }
  return 1;
}

int arrayLength(fz_context* ctx, pdf_obj* array) {
  int length = 0;
  fz_var(length);
  fz_try(ctx) { length = pdf_array_len(ctx, array); }
  fz_catch(ctx) { return 0; }
  return length;
}

// The page's annotations (`widgets` 0) or its form widgets (1), in turn: what
// a render draws over the page content.
pdf_annot* nextAnnotation(fz_context* ctx, pdf_page* page, pdf_annot* previous, int widgets) {
  pdf_annot* next = nullptr;
  fz_var(next);
  fz_try(ctx) {
    if (widgets) {
      next = previous == nullptr ? pdf_first_widget(ctx, page) : pdf_next_widget(ctx, previous);
    } else {
      next = previous == nullptr ? pdf_first_annot(ctx, page) : pdf_next_annot(ctx, previous);
    }
  }
  fz_catch(ctx) { return nullptr; }
  return next;
}

// An annotation's normal appearance: one form, or one per appearance state.
// `state` counts the forms; a dictionary entry that is no form gives null.
pdf_obj* annotationAppearance(fz_context* ctx, pdf_annot* annot, int state, int* states) {
  pdf_obj* form = nullptr;
  fz_var(form);
  *states = 0;
  fz_try(ctx) {
    pdf_obj* normal = pdf_dict_getp(ctx, pdf_annot_obj(ctx, annot), "AP/N");
    if (pdf_is_stream(ctx, normal)) {
      *states = 1;
      form = normal;
    } else if (pdf_is_dict(ctx, normal)) {
      *states = pdf_dict_len(ctx, normal);
      if (state < *states) {
        form = pdf_dict_get_val(ctx, normal, state);
        form = pdf_is_stream(ctx, form) ? form : nullptr;
      }
    }
  }
  fz_catch(ctx) { return nullptr; }
  return form;
}

enum TjElementKind { tj_other = 0, tj_string = 1, tj_number = 2 };

struct TjElement {
  const unsigned char* bytes;
  std::size_t length;
  double number;
};

int readTjElement(fz_context* ctx, pdf_obj* array, int index, TjElement* out) {
  int kind = tj_other;
  fz_var(kind);
  fz_try(ctx) {
    pdf_obj* item = pdf_array_get(ctx, array, index);
    if (pdf_is_string(ctx, item)) {
      out->bytes = reinterpret_cast<const unsigned char*>(pdf_to_str_buf(ctx, item));
      out->length = pdf_to_str_len(ctx, item);
      kind = tj_string;
    } else if (pdf_is_number(ctx, item)) {
      out->number = pdf_to_real(ctx, item);
      kind = tj_number;
    }
  }
  fz_catch(ctx) { return tj_other; }
  return kind;
}

enum class GlyphInk { none, ink, unknown };

// The glyph's ink box under `glyph_to_parent`: none for a glyph without ink
// (a space), unknown when the library cannot tell.
GlyphInk glyphInkBox(fz_context* ctx, pdf_font_desc* font, int cid, fz_matrix glyph_to_parent,
                     fz_rect* out) {
  GlyphInk found = GlyphInk::unknown;
  fz_var(found);
  fz_try(ctx) {
    const int gid = pdf_font_cid_to_gid(ctx, font, cid);
    *out = fz_bound_glyph(ctx, font->font, gid, glyph_to_parent);
    found = fz_is_infinite_rect(*out) ? GlyphInk::unknown
            : fz_is_empty_rect(*out)  ? GlyphInk::none
                                      : GlyphInk::ink;
  }
  fz_catch(ctx) { return GlyphInk::unknown; }
  return found;
}

// ---- The builder: plain C++, called from the callbacks under guard ----

PdfMatrix fromLibrary(const fz_matrix& m) { return PdfMatrix{m.a, m.b, m.c, m.d, m.e, m.f}; }

fz_matrix toLibrary(const PdfMatrix& m) {
  return fz_matrix{static_cast<float>(m.a), static_cast<float>(m.b), static_cast<float>(m.c),
                   static_cast<float>(m.d), static_cast<float>(m.e), static_cast<float>(m.f)};
}

PdfMatrix translation(double x, double y) { return PdfMatrix{1.0, 0.0, 0.0, 1.0, x, y}; }

void appendCodePoint(std::u16string& text, int value) {
  if (value < 0 || value > 0x10FFFF) {
    text.push_back(u'\uFFFD');
  } else if (value > 0xFFFF) {
    const int offset = value - 0x10000;
    text.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
    text.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
  } else {
    text.push_back(static_cast<char16_t>(value));
  }
}

void includeRect(std::optional<PdfRect>& bounds, const PdfRect& rect) {
  if (!bounds) {
    bounds = rect;
    return;
  }
  bounds->left = std::min(bounds->left, rect.left);
  bounds->bottom = std::min(bounds->bottom, rect.bottom);
  bounds->right = std::max(bounds->right, rect.right);
  bounds->top = std::max(bounds->top, rect.top);
}

struct TextState {
  pdf_font_desc* font = nullptr;  // kept by the builder until it ends
  double size = 0.0;
  double char_space = 0.0;
  double word_space = 0.0;
  double horizontal_scale = 1.0;
  double leading = 0.0;
  double rise = 0.0;
  int render_mode = 0;
};

struct GraphicsState {
  PdfMatrix ctm;  // into the space of the object list being filled
  TextState text;
};

class ContentBuilder {
 public:
  ContentBuilder(fz_context* ctx, pdf_document* document, std::int32_t page_index,
                 std::vector<PdfPageObject>& objects)
      : ctx_(ctx), document_(document), page_index_(page_index), containers_{&objects} {}

  ~ContentBuilder() {
    for (pdf_font_desc* font : kept_fonts_) {
      pdf_drop_font(ctx_, font);
    }
  }

  ContentBuilder(const ContentBuilder&) = delete;
  ContentBuilder& operator=(const ContentBuilder&) = delete;

  void attach(pdf_processor* processor) { processor_ = processor; }
  fz_cookie* cookie() { return &cookie_; }

  // Runs one operator's work. Nothing may unwind into the library: a C++
  // exception is kept for rethrowFailure and the interpretation is stopped.
  template <class Step>
  void guard(Step&& step) noexcept {
    if (failure_) {
      return;
    }
    try {
      step();
    } catch (...) {
      failure_ = std::current_exception();
      cookie_.abort = 1;
    }
  }

  bool failed() const { return static_cast<bool>(failure_); }

  // Every operator and every path point the content hands over costs one
  // unit; the page has kMaxPdfPageOperations. Forms that draw each other
  // twice over reach 2^depth operators from a few bytes, and five million
  // "q" cost gigabytes of saved states: the budget stops both while the
  // content is read, long before memory runs out.
  void spend(std::int64_t units) {
    operations_ += units;
    if (operations_ > kMaxPdfPageOperations) {
      throw std::invalid_argument("PDF page " + std::to_string(page_index_) + " has more than " +
                                  std::to_string(kMaxPdfPageOperations) + " objects");
    }
  }

  void rethrowFailure() const {
    if (failure_) {
      std::rethrow_exception(failure_);
    }
  }

  // -- graphics state --
  void save() { saved_.push_back(state_); }

  void restore() {
    // A form's content cannot pop the states of the content that drew it.
    if (saved_.size() > floor_) {
      state_ = saved_.back();
      saved_.pop_back();
    }
  }

  void concat(const PdfMatrix& m) { state_.ctm = composeMatrices(state_.ctm, m); }

  // -- path construction --
  void moveTo(double x, double y) {
    addPoint({PdfSegmentKind::move, x, y, false});
    start_ = current_ = PdfPoint{x, y};
    has_current_ = true;
  }

  void lineTo(double x, double y) {
    addPoint({PdfSegmentKind::line, x, y, false});
    current_ = PdfPoint{x, y};
    has_current_ = true;
  }

  void curveTo(double x1, double y1, double x2, double y2, double x3, double y3) {
    addPoint({PdfSegmentKind::bezier, x1, y1, false});
    addPoint({PdfSegmentKind::bezier, x2, y2, false});
    addPoint({PdfSegmentKind::bezier, x3, y3, false});
    current_ = PdfPoint{x3, y3};
    has_current_ = true;
  }

  // "v": the first control point is the current point.
  void curveFromCurrent(double x2, double y2, double x3, double y3) {
    const PdfPoint first = has_current_ ? current_ : PdfPoint{x2, y2};
    curveTo(first.x, first.y, x2, y2, x3, y3);
  }

  void closeSubpath() {
    if (!path_.empty()) {
      path_.back().close = true;
      current_ = start_;
    }
  }

  void rectangle(double x, double y, double w, double h) {
    moveTo(x, y);
    lineTo(x + w, y);
    lineTo(x + w, y + h);
    lineTo(x, y + h);
    closeSubpath();
  }

  // A painting operator ends the path; "n" (no painting, after a clip) makes
  // no object.
  void paint(bool close, PdfFillMode fill, bool stroke) {
    if (close) {
      closeSubpath();
    }
    if (!path_.empty()) {
      PdfPageObject& object = appendObject();
      object.kind = PdfObjectKind::path;
      object.matrix = state_.ctm;
      object.segments = std::move(path_);
      object.fill_mode = fill;
      object.stroke = stroke;
    }
    discardPath();
  }

  void discardPath() {
    path_.clear();
    has_current_ = false;
  }

  // -- text state and positioning --
  void beginText() { text_matrix_ = line_matrix_ = PdfMatrix{}; }
  TextState& text() { return state_.text; }

  void setFont(pdf_font_desc* font, double size) {
    if (font != nullptr && kept_fonts_.insert(font).second) {
      pdf_keep_font(ctx_, font);
    }
    state_.text.font = font;
    state_.text.size = size;
  }

  void moveTextLine(double tx, double ty) {
    line_matrix_ = composeMatrices(line_matrix_, translation(tx, ty));
    text_matrix_ = line_matrix_;
  }

  void setTextMatrix(const PdfMatrix& m) { text_matrix_ = line_matrix_ = m; }
  void nextLine() { moveTextLine(0.0, -state_.text.leading); }

  // -- text showing: one text object per operator --
  void showString(const unsigned char* bytes, std::size_t length) {
    PdfPageObject& object = beginTextObject();
    showGlyphs(object, bytes, length);
  }

  void showArray(pdf_obj* array) {
    PdfPageObject& object = beginTextObject();
    const int count = arrayLength(ctx_, array);
    for (int i = 0; i < count; ++i) {
      TjElement element{};
      const int kind = readTjElement(ctx_, array, i, &element);
      if (kind == tj_string) {
        showGlyphs(object, element.bytes, element.length);
      } else if (kind == tj_number) {
        adjustPosition(element.number);
      }
    }
  }

  // -- other objects --
  void addObject(PdfObjectKind kind) { appendObject().kind = kind; }

  void drawForm(pdf_obj* form, pdf_obj* page_resources) {
    FormInfo info{};
    if (!readFormInfo(ctx_, form, &info)) {
      return;
    }
    PdfPageObject& object = appendObject();
    object.kind = PdfObjectKind::form;
    object.matrix = composeMatrices(state_.ctm, fromLibrary(info.matrix));
    // A form that draws itself, directly or through others, is drawn once.
    if (std::find(open_forms_.begin(), open_forms_.end(), info.object_number) !=
        open_forms_.end()) {
      return;
    }
    if (open_forms_.size() >= static_cast<std::size_t>(kMaxPdfFormDepth)) {
      throwFormNestingRefusal(page_index_);
    }
    // The form starts from the state at its Do, in its own space.
    const GraphicsState outer = state_;
    const std::size_t outer_floor = floor_;
    const PdfMatrix outer_text = text_matrix_;
    const PdfMatrix outer_line = line_matrix_;
    std::vector<PdfPathSegment> outer_path = std::move(path_);
    discardPath();
    state_.ctm = PdfMatrix{};
    floor_ = saved_.size();
    containers_.push_back(&object.children);
    open_forms_.push_back(info.object_number);

    // A library failure inside a form ends that form, as a syntax error ends
    // a content stream.
    processContents(ctx_, processor_, document_,
                    info.resources != nullptr ? info.resources : page_resources, form, &cookie_);

    open_forms_.pop_back();
    containers_.pop_back();
    saved_.resize(floor_);
    floor_ = outer_floor;
    state_ = outer;
    text_matrix_ = outer_text;
    line_matrix_ = outer_line;
    path_ = std::move(outer_path);
  }

  // An annotation's appearance is drawn by a render but is no page object:
  // it is read only to count what the render would draw. Drawing it costs a
  // unit, as a form's Do does.
  void drawAppearance(pdf_obj* form, pdf_obj* page_resources) {
    spend(1);
    std::vector<PdfPageObject> uncounted;
    containers_.push_back(&uncounted);
    drawForm(form, page_resources);
    containers_.pop_back();
  }

 private:
  std::vector<PdfPageObject>& container() { return *containers_.back(); }

  PdfPageObject& appendObject() { return container().emplace_back(); }

  void addPoint(const PdfPathSegment& point) {
    spend(1);
    path_.push_back(point);
  }

  PdfPageObject& beginTextObject() {
    PdfPageObject& object = appendObject();
    object.kind = PdfObjectKind::text;
    const int mode = state_.text.render_mode;
    object.render_mode = mode >= 0 && mode <= 7 ? mode : -1;
    return object;
  }

  void adjustPosition(double thousandths) {
    const TextState& text = state_.text;
    const double shift = -thousandths / 1000.0 * text.size;
    const bool vertical = text.font != nullptr && text.font->wmode != 0;
    text_matrix_ =
        composeMatrices(text_matrix_, vertical ? translation(0.0, shift)
                                               : translation(shift * text.horizontal_scale, 0.0));
  }

  void showGlyphs(PdfPageObject& object, const unsigned char* bytes, std::size_t length) {
    const TextState& text = state_.text;
    pdf_font_desc* font = text.font;
    if (font == nullptr || font->encoding == nullptr) {
      return;
    }
    const bool vertical = font->wmode != 0;
    const bool type3 = font->font != nullptr && fz_font_t3_procs(ctx_, font->font) != nullptr;
    const unsigned char* cursor = bytes;
    const unsigned char* end = bytes + length;
    while (cursor < end) {
      unsigned int code = 0;
      const int used =
          std::max(1, pdf_decode_cmap(font->encoding, const_cast<unsigned char*>(cursor),
                                      const_cast<unsigned char*>(end), &code));
      const int cid = pdf_lookup_cmap(font->encoding, code);
      appendUnicode(object.text, font, cid);

      // Glyph space (one unit per em) into the parent's space, and the
      // advance in ems along the writing direction.
      PdfMatrix glyph{text.size * text.horizontal_scale, 0.0, 0.0, text.size, 0.0, text.rise};
      double advance_em = 0.0;
      if (vertical) {
        const pdf_vmtx v = pdf_lookup_vmtx(ctx_, font, cid);
        glyph = composeMatrices(glyph, translation(-v.x / 1000.0, -v.y / 1000.0));
        advance_em = v.w / 1000.0;
      } else {
        advance_em = pdf_lookup_hmtx(ctx_, font, cid).w / 1000.0;
      }
      const PdfMatrix to_parent = composeMatrices(composeMatrices(state_.ctm, text_matrix_), glyph);
      fz_rect ink{};
      const GlyphInk found = type3 || font->font == nullptr
                                 ? GlyphInk::unknown
                                 : glyphInkBox(ctx_, font, cid, toLibrary(to_parent), &ink);
      if (found == GlyphInk::ink) {
        includeRect(object.bounds, PdfRect{ink.x0, ink.y0, ink.x1, ink.y1});
      } else if (found == GlyphInk::unknown && font->font != nullptr) {
        // Type 3 glyphs are content streams of their own, and outlines can
        // fail to load: the glyph's advance stands in for its ink.
        includeRect(object.bounds,
                    transformRect(to_parent, PdfRect{0.0, fz_font_descender(ctx_, font->font),
                                                     vertical ? 1.0 : advance_em,
                                                     fz_font_ascender(ctx_, font->font)}));
      }

      const double spacing = text.char_space + (used == 1 && code == 32 ? text.word_space : 0.0);
      text_matrix_ = composeMatrices(
          text_matrix_,
          vertical ? translation(0.0, advance_em * text.size + spacing)
                   : translation((advance_em * text.size + spacing) * text.horizontal_scale, 0.0));
      cursor += used;
    }
  }

  static void appendUnicode(std::u16string& text, pdf_font_desc* font, int cid) {
    // The library's one-to-many mappings are short; this holds far more.
    int values[256];
    const int count =
        font->to_unicode != nullptr
            ? pdf_lookup_cmap_full(font->to_unicode, static_cast<unsigned>(cid), values)
            : 0;
    if (count > 0) {
      for (int i = 0; i < count; ++i) {
        appendCodePoint(text, values[i]);
      }
      return;
    }
    if (font->cid_to_ucs != nullptr && cid >= 0 &&
        static_cast<std::size_t>(cid) < font->cid_to_ucs_len && font->cid_to_ucs[cid] != 0) {
      text.push_back(static_cast<char16_t>(font->cid_to_ucs[cid]));
      return;
    }
    text.push_back(u'\uFFFD');
  }

  fz_context* ctx_;
  pdf_document* document_;
  std::int32_t page_index_;
  std::int64_t operations_ = 0;  // at every depth, appearances included
  pdf_processor* processor_ = nullptr;
  fz_cookie cookie_{};
  std::exception_ptr failure_;

  GraphicsState state_;
  std::vector<GraphicsState> saved_;
  std::size_t floor_ = 0;  // saved states below this belong to an outer content
  PdfMatrix text_matrix_;
  PdfMatrix line_matrix_;

  std::vector<PdfPathSegment> path_;
  PdfPoint start_;
  PdfPoint current_;
  bool has_current_ = false;

  std::vector<std::vector<PdfPageObject>*> containers_;
  std::vector<int> open_forms_;  // object numbers of the forms being read
  std::unordered_set<pdf_font_desc*> kept_fonts_;
};

// ---- The processor: the library calls these for each operator ----

struct Processor {
  pdf_processor base;  // first, so the library's pointer is ours
  ContentBuilder* builder;
};

ContentBuilder& builderOf(pdf_processor* processor) {
  return *reinterpret_cast<Processor*>(processor)->builder;
}

// One operator: its unit, then its work.
template <class Step>
void run(pdf_processor* processor, Step&& step) {
  ContentBuilder& builder = builderOf(processor);
  builder.guard([&] {
    builder.spend(1);
    step(builder);
  });
}

void count(pdf_processor* processor) {
  run(processor, [](ContentBuilder&) {});
}

// Operators that change nothing the page model keeps still cost their unit.
void installCountedOperators(pdf_processor* p) {
  p->op_w = p->op_M = p->op_i = [](fz_context*, pdf_processor* proc, float) { count(proc); };
  p->op_j = p->op_J = [](fz_context*, pdf_processor* proc, int) { count(proc); };
  p->op_d = [](fz_context*, pdf_processor* proc, pdf_obj*, float) { count(proc); };
  p->op_ri = p->op_MP =
      p->op_BMC = [](fz_context*, pdf_processor* proc, const char*) { count(proc); };
  p->op_gs_begin = [](fz_context*, pdf_processor* proc, const char*, pdf_obj*) { count(proc); };
  p->op_W = p->op_Wstar = p->op_ET = p->op_EMC = p->op_BX =
      p->op_EX = [](fz_context*, pdf_processor* proc) { count(proc); };
  p->op_d0 = [](fz_context*, pdf_processor* proc, float, float) { count(proc); };
  p->op_d1 = [](fz_context*, pdf_processor* proc, float, float, float, float, float, float) {
    count(proc);
  };
  p->op_CS =
      p->op_cs = [](fz_context*, pdf_processor* proc, const char*, fz_colorspace*) { count(proc); };
  p->op_SC_pattern = p->op_sc_pattern = [](fz_context*, pdf_processor* proc, const char*,
                                           pdf_pattern*, int, float*) { count(proc); };
  p->op_SC_shade = p->op_sc_shade = [](fz_context*, pdf_processor* proc, const char*, fz_shade*) {
    count(proc);
  };
  p->op_SC_color =
      p->op_sc_color = [](fz_context*, pdf_processor* proc, int, float*) { count(proc); };
  p->op_G = p->op_g = [](fz_context*, pdf_processor* proc, float) { count(proc); };
  p->op_RG = p->op_rg = [](fz_context*, pdf_processor* proc, float, float, float) { count(proc); };
  p->op_K =
      p->op_k = [](fz_context*, pdf_processor* proc, float, float, float, float) { count(proc); };
  p->op_DP = p->op_BDC = [](fz_context*, pdf_processor* proc, const char*, pdf_obj*, pdf_obj*) {
    count(proc);
  };
}

void installOperators(pdf_processor* p) {
  p->op_q = [](fz_context*, pdf_processor* proc) {
    run(proc, [](ContentBuilder& b) { b.save(); });
  };
  p->op_Q = [](fz_context*, pdf_processor* proc) {
    run(proc, [](ContentBuilder& b) { b.restore(); });
  };
  p->op_cm = [](fz_context*, pdf_processor* proc, float a, float b, float c, float d, float e,
                float f) {
    run(proc, [&](ContentBuilder& builder) { builder.concat(PdfMatrix{a, b, c, d, e, f}); });
  };

  p->op_m = [](fz_context*, pdf_processor* proc, float x, float y) {
    run(proc, [&](ContentBuilder& b) { b.moveTo(x, y); });
  };
  p->op_l = [](fz_context*, pdf_processor* proc, float x, float y) {
    run(proc, [&](ContentBuilder& b) { b.lineTo(x, y); });
  };
  p->op_c = [](fz_context*, pdf_processor* proc, float x1, float y1, float x2, float y2, float x3,
               float y3) {
    run(proc, [&](ContentBuilder& b) { b.curveTo(x1, y1, x2, y2, x3, y3); });
  };
  p->op_v = [](fz_context*, pdf_processor* proc, float x2, float y2, float x3, float y3) {
    run(proc, [&](ContentBuilder& b) { b.curveFromCurrent(x2, y2, x3, y3); });
  };
  p->op_y = [](fz_context*, pdf_processor* proc, float x1, float y1, float x3, float y3) {
    run(proc, [&](ContentBuilder& b) { b.curveTo(x1, y1, x3, y3, x3, y3); });
  };
  p->op_h = [](fz_context*, pdf_processor* proc) {
    run(proc, [](ContentBuilder& b) { b.closeSubpath(); });
  };
  p->op_re = [](fz_context*, pdf_processor* proc, float x, float y, float w, float h) {
    run(proc, [&](ContentBuilder& b) { b.rectangle(x, y, w, h); });
  };

  using Fill = PdfFillMode;
  p->op_S = [](fz_context*, pdf_processor* proc) {
    run(proc, [](ContentBuilder& b) { b.paint(false, Fill::none, true); });
  };
  p->op_s = [](fz_context*, pdf_processor* proc) {
    run(proc, [](ContentBuilder& b) { b.paint(true, Fill::none, true); });
  };
  p->op_F = p->op_f = [](fz_context*, pdf_processor* proc) {
    run(proc, [](ContentBuilder& b) { b.paint(false, Fill::winding, false); });
  };
  p->op_fstar = [](fz_context*, pdf_processor* proc) {
    run(proc, [](ContentBuilder& b) { b.paint(false, Fill::even_odd, false); });
  };
  p->op_B = [](fz_context*, pdf_processor* proc) {
    run(proc, [](ContentBuilder& b) { b.paint(false, Fill::winding, true); });
  };
  p->op_Bstar = [](fz_context*, pdf_processor* proc) {
    run(proc, [](ContentBuilder& b) { b.paint(false, Fill::even_odd, true); });
  };
  p->op_b = [](fz_context*, pdf_processor* proc) {
    run(proc, [](ContentBuilder& b) { b.paint(true, Fill::winding, true); });
  };
  p->op_bstar = [](fz_context*, pdf_processor* proc) {
    run(proc, [](ContentBuilder& b) { b.paint(true, Fill::even_odd, true); });
  };
  p->op_n = [](fz_context*, pdf_processor* proc) {
    run(proc, [](ContentBuilder& b) { b.discardPath(); });
  };

  p->op_BT = [](fz_context*, pdf_processor* proc) {
    run(proc, [](ContentBuilder& b) { b.beginText(); });
  };
  p->op_Tc = [](fz_context*, pdf_processor* proc, float value) {
    run(proc, [&](ContentBuilder& b) { b.text().char_space = value; });
  };
  p->op_Tw = [](fz_context*, pdf_processor* proc, float value) {
    run(proc, [&](ContentBuilder& b) { b.text().word_space = value; });
  };
  p->op_Tz = [](fz_context*, pdf_processor* proc, float value) {
    run(proc, [&](ContentBuilder& b) { b.text().horizontal_scale = value / 100.0; });
  };
  p->op_TL = [](fz_context*, pdf_processor* proc, float value) {
    run(proc, [&](ContentBuilder& b) { b.text().leading = value; });
  };
  p->op_Tr = [](fz_context*, pdf_processor* proc, int value) {
    run(proc, [&](ContentBuilder& b) { b.text().render_mode = value; });
  };
  p->op_Ts = [](fz_context*, pdf_processor* proc, float value) {
    run(proc, [&](ContentBuilder& b) { b.text().rise = value; });
  };
  p->op_Tf = [](fz_context*, pdf_processor* proc, const char*, pdf_font_desc* font, float size) {
    run(proc, [&](ContentBuilder& b) { b.setFont(font, size); });
  };
  p->op_Td = [](fz_context*, pdf_processor* proc, float tx, float ty) {
    run(proc, [&](ContentBuilder& b) { b.moveTextLine(tx, ty); });
  };
  p->op_TD = [](fz_context*, pdf_processor* proc, float tx, float ty) {
    run(proc, [&](ContentBuilder& b) {
      b.text().leading = -ty;
      b.moveTextLine(tx, ty);
    });
  };
  p->op_Tm = [](fz_context*, pdf_processor* proc, float a, float b, float c, float d, float e,
                float f) {
    run(proc, [&](ContentBuilder& builder) { builder.setTextMatrix(PdfMatrix{a, b, c, d, e, f}); });
  };
  p->op_Tstar = [](fz_context*, pdf_processor* proc) {
    run(proc, [](ContentBuilder& b) { b.nextLine(); });
  };
  p->op_Tj = [](fz_context*, pdf_processor* proc, char* str, std::size_t len) {
    run(proc,
        [&](ContentBuilder& b) { b.showString(reinterpret_cast<const unsigned char*>(str), len); });
  };
  p->op_TJ = [](fz_context*, pdf_processor* proc, pdf_obj* array) {
    run(proc, [&](ContentBuilder& b) { b.showArray(array); });
  };
  p->op_squote = [](fz_context*, pdf_processor* proc, char* str, std::size_t len) {
    run(proc, [&](ContentBuilder& b) {
      b.nextLine();
      b.showString(reinterpret_cast<const unsigned char*>(str), len);
    });
  };
  p->op_dquote = [](fz_context*, pdf_processor* proc, float aw, float ac, char* str,
                    std::size_t len) {
    run(proc, [&](ContentBuilder& b) {
      b.text().word_space = aw;
      b.text().char_space = ac;
      b.nextLine();
      b.showString(reinterpret_cast<const unsigned char*>(str), len);
    });
  };

  p->op_BI = [](fz_context*, pdf_processor* proc, fz_image*, const char*) {
    run(proc, [](ContentBuilder& b) { b.addObject(PdfObjectKind::image); });
  };
  p->op_Do_image = [](fz_context*, pdf_processor* proc, const char*, fz_image*) {
    run(proc, [](ContentBuilder& b) { b.addObject(PdfObjectKind::image); });
  };
  p->op_sh = [](fz_context*, pdf_processor* proc, const char*, fz_shade*) {
    run(proc, [](ContentBuilder& b) { b.addObject(PdfObjectKind::shading); });
  };
  p->op_Do_form = [](fz_context*, pdf_processor* proc, const char*, pdf_obj* form,
                     pdf_obj* page_resources) {
    run(proc, [&](ContentBuilder& b) { b.drawForm(form, page_resources); });
  };
}

struct ProcessorDrop {
  fz_context* ctx;
  void operator()(pdf_processor* processor) const { pdf_drop_processor(ctx, processor); }
};

}  // namespace

bool readPdfPageObjects(pdf_document* document, pdf_page* page, std::int32_t page_index,
                        std::vector<PdfPageObject>& objects) {
  fz_context* ctx = pdfContext();
  ContentBuilder builder(ctx, document, page_index, objects);
  PageContents contents{};
  if (!readPageContents(ctx, page, &contents)) {
    return false;
  }
  std::unique_ptr<pdf_processor, ProcessorDrop> processor(
      newProcessor(ctx, static_cast<int>(sizeof(Processor))), ProcessorDrop{ctx});
  if (!processor) {
    return false;
  }
  // The processor's usage stays unset: given one, the library leaves out
  // forms whose optional-content group that usage hides, and the page facts
  // count every object whether or not a viewer would show it.
  reinterpret_cast<Processor*>(processor.get())->builder = &builder;
  installOperators(processor.get());
  installCountedOperators(processor.get());
  builder.attach(processor.get());
  const PdfAbortLink abort_link(builder.cookie()->abort);
  const bool read = processContents(ctx, processor.get(), document, contents.resources,
                                    contents.contents, builder.cookie()) != 0;
  for (int widgets = 0; widgets < 2 && read && !builder.failed(); ++widgets) {
    for (pdf_annot* annotation = nextAnnotation(ctx, page, nullptr, widgets);
         annotation != nullptr && !builder.failed();
         annotation = nextAnnotation(ctx, page, annotation, widgets)) {
      int states = 0;
      for (int state = 0; state == 0 || state < states; ++state) {
        pdf_obj* form = annotationAppearance(ctx, annotation, state, &states);
        if (form != nullptr) {
          builder.guard([&] { builder.drawAppearance(form, contents.resources); });
        }
      }
    }
  }
  closeProcessor(ctx, processor.get());
  builder.rethrowFailure();
  return read;
}

}  // namespace ravo
