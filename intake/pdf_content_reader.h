#pragma once
// Internal to the PDF layer: the library context and the reading of a page's
// content stream into page objects. Requires pdfLibraryMutex() and an
// initialised library, like everything in pdf_library.h.

#include <vector>

#include "intake/pdf_page_model.h"

typedef struct fz_context fz_context;
typedef struct pdf_document pdf_document;
typedef struct pdf_page pdf_page;

namespace ravo {

// The process's one library context.
fz_context* pdfContext();

// Interprets the page's content stream (and every form it draws) into
// `objects`. Returns false when the library failed; a C++ exception raised
// while building the objects (std::bad_alloc) propagates.
bool readPdfPageObjects(pdf_document* document, pdf_page* page,
                        std::vector<PdfPageObject>& objects);

}  // namespace ravo
