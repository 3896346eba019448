#pragma once
// Whether a drawing sheet states that its dimensions are in millimetres: unit
// words and notes in the native text, and notes that only a metric sheet
// carries. Pure functions of the page's text items.

#include <optional>
#include <string_view>

#include "graph/dimension_graph.h"
#include "intake/vector/pdf_page_vectors.h"

namespace ravo {

// A phrase of capital letters spelled left to right by one or more items in
// the bottom quarter of the sheet (a trailing ':' on an item is ignored);
// the box covers the items of the first start that spells it.
std::optional<SourceBox> findPhraseBox(const PdfPageVectors& vectors, std::string_view phrase);

// "DIMENSIONS" followed on the same line, at most 1.25 inches further right,
// by "METRIC".
bool hasMetricDimensionsNote(const PdfPageVectors& vectors);

// A unit statement, a millimetre word, or "MM" directly after a number.
bool hasMillimeterEvidence(std::string_view text);

// MILLIMETERS or MILLIMETRES within four byte edits, brackets and trailing
// punctuation aside.
bool isMillimeterWord(std::string_view normalized);

// An ISO 2768 general tolerance class, in one item or split over "ISO" and
// "2768-<class>".
bool hasGeneralToleranceNote(const PdfPageVectors& vectors);

// A supported dimension beside a bracketed value that is its inch equivalent.
bool hasAdjacentDualUnitNote(const PdfPageVectors& vectors);

// Side by side on one line within 0.3 inches, or one above the other within
// 0.3 inches and roughly centred on each other.
bool boxesAdjacent(const SourceBox& a, const SourceBox& b, double dpi);

}  // namespace ravo
