#include "intake/pdf/pdf_form_nesting.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "intake/pdf/pdf_content_reader.h"
#include "intake/pdf/pdf_limits.h"

namespace ravo {
namespace {

// ---- Library calls that may raise an error, each caught in its own frame ----

// The page's resources (inherited or its own, null unless a dictionary) and
// its annotations.
struct PageEntries {
  pdf_obj* resources;
  pdf_obj* annotations;
  int annotation_count;
};

int readPageEntries(fz_context* ctx, pdf_document* document, int index, PageEntries* out) {
  fz_try(ctx) {
    pdf_obj* page = pdf_lookup_page_obj(ctx, document, index);
    pdf_obj* resources = pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources));
    out->resources = pdf_is_dict(ctx, resources) ? resources : nullptr;
    out->annotations = pdf_dict_get(ctx, page, PDF_NAME(Annots));
    out->annotation_count = pdf_array_len(ctx, out->annotations);
  }
  fz_catch(ctx) { return 0; }
  return 1;
}

// How many entries the resources' /Pattern (`category` 0) or /XObject (1)
// dictionary holds; 0 when it has none or cannot be read.
int entryCount(fz_context* ctx, pdf_obj* resources, int category) {
  int count = 0;
  fz_var(count);
  fz_try(ctx) {
    count = pdf_dict_len(
        ctx, pdf_dict_get(ctx, resources, category == 0 ? PDF_NAME(Pattern) : PDF_NAME(XObject)));
  }
  fz_catch(ctx) { return 0; }
  return count;
}

// The /Resources of a dictionary when they are a dictionary, else null.
pdf_obj* ownResources(fz_context* ctx, pdf_obj* holder) {
  pdf_obj* resources = pdf_dict_get(ctx, holder, PDF_NAME(Resources));
  return pdf_is_dict(ctx, resources) ? resources : nullptr;
}

pdf_obj* entryResources(fz_context* ctx, pdf_obj* resources, int category, int index) {
  pdf_obj* found = nullptr;
  fz_var(found);
  fz_try(ctx) {
    pdf_obj* entries =
        pdf_dict_get(ctx, resources, category == 0 ? PDF_NAME(Pattern) : PDF_NAME(XObject));
    found = ownResources(ctx, pdf_dict_get_val(ctx, entries, index));
  }
  fz_catch(ctx) { return nullptr; }
  return found;
}

// The resources of one normal appearance of the annotation: the appearance
// itself, or the `state`-th of its states; `states` tells how many there are.
pdf_obj* appearanceResources(fz_context* ctx, pdf_obj* annotations, int annotation, int state,
                             int* states) {
  pdf_obj* found = nullptr;
  fz_var(found);
  *states = 0;
  fz_try(ctx) {
    pdf_obj* normal = pdf_dict_getp(ctx, pdf_array_get(ctx, annotations, annotation), "AP/N");
    if (pdf_is_stream(ctx, normal)) {
      *states = 1;
      found = ownResources(ctx, normal);
    } else if (pdf_is_dict(ctx, normal)) {
      *states = pdf_dict_len(ctx, normal);
      if (state < *states) {
        found = ownResources(ctx, pdf_dict_get_val(ctx, normal, state));
      }
    }
  }
  fz_catch(ctx) { return nullptr; }
  return found;
}

// One dictionary whatever refers to it: an indirect object by its number
// (odd keys), a direct one by its address (even: objects are aligned).
std::uint64_t identityOf(fz_context* ctx, pdf_obj* object) {
  if (pdf_is_indirect(ctx, object)) {
    return (static_cast<std::uint64_t>(pdf_to_num(ctx, object)) << 1) | 1U;
  }
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
}

// ---- The walk ----

class NestingWalk {
 public:
  NestingWalk(fz_context* ctx, std::int32_t page_index) : ctx_(ctx), page_index_(page_index) {}

  // The resources reached at `level` entries from the page: the longest
  // chain below them, refusing the page once a chain passes the limit.
  int depthBelow(pdf_obj* resources, int level) {
    const std::uint64_t identity = identityOf(ctx_, resources);
    if (const auto known = depth_below_.find(identity); known != depth_below_.end()) {
      require(level + known->second);
      return known->second;
    }
    // A chain that comes back to a dictionary it passed through adds nothing.
    if (!on_path_.insert(identity).second) {
      return 0;
    }
    int deepest = 0;
    for (int category = 0; category < 2; ++category) {
      const int count = entryCount(ctx_, resources, category);
      for (int i = 0; i < count; ++i) {
        pdf_obj* inner = entryResources(ctx_, resources, category, i);
        if (inner != nullptr) {
          require(level + 1);
          deepest = std::max(deepest, 1 + depthBelow(inner, level + 1));
        }
      }
    }
    on_path_.erase(identity);
    depth_below_.emplace(identity, deepest);
    return deepest;
  }

 private:
  void require(int depth) const {
    if (depth > kMaxPdfFormDepth) {
      throwFormNestingRefusal(page_index_);
    }
  }

  fz_context* ctx_;
  std::int32_t page_index_;
  std::unordered_map<std::uint64_t, int> depth_below_;  // dictionaries walked
  std::unordered_set<std::uint64_t> on_path_;
};

}  // namespace

void throwFormNestingRefusal(std::int32_t page_index) {
  throw std::invalid_argument("PDF page " + std::to_string(page_index) +
                              " nests forms deeper than " + std::to_string(kMaxPdfFormDepth) +
                              " levels");
}

void checkPdfFormNesting(pdf_document* document, std::int32_t page_index) {
  fz_context* ctx = pdfContext();
  PageEntries page{};
  if (!readPageEntries(ctx, document, page_index, &page)) {
    return;
  }
  NestingWalk walk(ctx, page_index);
  if (page.resources != nullptr) {
    walk.depthBelow(page.resources, 0);
  }
  for (int annotation = 0; annotation < page.annotation_count; ++annotation) {
    int states = 0;
    for (int state = 0; state == 0 || state < states; ++state) {
      pdf_obj* resources = appearanceResources(ctx, page.annotations, annotation, state, &states);
      if (resources != nullptr) {
        walk.depthBelow(resources, 1);
      }
    }
  }
}

}  // namespace ravo
