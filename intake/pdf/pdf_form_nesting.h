#pragma once
// Internal to the PDF layer: how deep a page's resources nest forms, checked
// before the library opens the page. Requires pdfLibraryMutex() and an
// initialised library, like everything in pdf_library.h.
//
// When the library opens a page it follows every chain of resource
// dictionaries that the page's resources and the current appearances of its
// annotations reach through /XObject and /Pattern entries, at a cost that
// grows as the square of the chain's length: a chain of 50 000 forms holds
// the PDF lock for minutes. The check walks the same chains once each
// (every dictionary is looked at once, whatever reaches it) and stops at the
// first one past the limit.

#include <cstdint>

typedef struct pdf_document pdf_document;

namespace ravo {

// Throws std::invalid_argument "PDF page <page_index> nests forms deeper
// than 64 levels" when a chain of resource dictionaries, each named by an
// /XObject or /Pattern entry of the one before, starting from the page's
// resources or from a normal appearance of one of its annotations (every
// appearance state, which is what the reader draws; the appearance is the
// first level), is longer than kMaxPdfFormDepth. A library failure while
// looking ends the look at that place; opening the page reports it.
void checkPdfFormNesting(pdf_document* document, std::int32_t page_index);

// Throws that refusal; the reader uses it for forms drawn deeper than the
// limit.
[[noreturn]] void throwFormNestingRefusal(std::int32_t page_index);

}  // namespace ravo
