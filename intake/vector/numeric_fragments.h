#pragma once
// Rejoins numbers that a PDF writer split into one text object per glyph.

#include "intake/vector/pdf_page_vectors.h"

namespace ravo {

// Scan order of text items for joining. Horizontal: by centre y, then by the
// left edge when the centres lie within 2 pixels of each other. Vertical
// (text running upwards): by centre x, then lower top edge first. Not a
// strict weak order (the 2 pixel band is not transitive): sort stably.
bool fragmentOrderLess(const TextItem& a, const TextItem& b, bool vertical);

// Joins runs of single-glyph items (a digit first, then digits, '.' and ',')
// that stand side by side along one line, left to right, or along one column,
// bottom to top. A run of two or more that reads as a positive number becomes
// one item with the joined glyphs and the covering box. Afterwards the texts
// hold the joined items in the order they were made, then every other item
// in its previous order.
//
// Cost: each group looks only at the glyphs near its end, so a page of n
// glyphs takes about n log n steps. A run that reads as no number is walked
// again from each of its glyphs, as the rules say; the stretches a dropped
// walk searched for are kept, and later walks take their glyphs without
// searching wherever the kept steps hold for them (straight, tilted, zigzag
// and jittered rows, and rows that interleave).
void mergeNumericFragments(PdfPageVectors& vectors, bool vertical);

}  // namespace ravo
