#pragma once
// Internal to the PDF layer: the library context and the reading of a page's
// content stream into page objects. Requires pdfLibraryMutex() and an
// initialised library, like everything in pdf_library.h.

#include <cstdint>
#include <vector>

#include "intake/pdf/pdf_page_model.h"

typedef struct fz_context fz_context;
typedef struct pdf_document pdf_document;
typedef struct pdf_page pdf_page;

namespace ravo {

// The process's one library context.
fz_context* pdfContext();

// Interprets the page's content stream (and every form it draws) into
// `objects`, then reads the appearances of the page's annotations and
// widgets only to count them. Returns false when the library failed; throws
// std::invalid_argument "PDF page <page_index> has more than 1000000
// objects" once the content passes kMaxPdfPageOperations and "PDF page
// <page_index> nests forms deeper than 64 levels" for a form drawn deeper
// than kMaxPdfFormDepth, each as soon as the reading gets there, and lets
// any other C++ exception raised while building the objects
// (std::bad_alloc) propagate. A memory refusal stops the reading at the
// next operator; the caller reads it from the memory budget.
bool readPdfPageObjects(pdf_document* document, pdf_page* page, std::int32_t page_index,
                        std::vector<PdfPageObject>& objects);

}  // namespace ravo
