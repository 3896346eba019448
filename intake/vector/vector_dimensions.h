#pragma once
// Turns the native text of one PDF page into candidate dimension readings:
// split numbers are rejoined, every text is classified, the candidates are
// put into reading order, and the supported ones become the readings of an
// Agent-Reader v2 response whose errors say why the page cannot be trusted.
//
// Classification never throws and shares nothing: calls on different
// threads are independent.

#include <string>
#include <vector>

#include "intake/reader/agent_reader_response.h"
#include "intake/vector/dimension_notation.h"
#include "intake/vector/pdf_page_vectors.h"

namespace ravo {

struct VectorDimensionExtraction {
  // The page as given, its texts replaced by the list after rejoining.
  PdfPageVectors vectors;
  // Readings "vector_1", "vector_2", ... in reading order, each with
  // confidence 1 and origin source_text; the dimension graph stays empty.
  AgentReaderResponse response;
  // One per text item after rejoining, in reading order.
  std::vector<VectorDimensionCandidate> candidates;
  bool millimeter_units_verified = false;
  // Classification time plus the page walk's own time.
  double elapsed_ms = 0.0;
};

// Readings are made even when millimetre units are not verified; the error
// saying so is what stops their use.
VectorDimensionExtraction classifyVectorDimensions(PdfPageVectors vectors, std::string drawing_id);

// Reading order: top to bottom by centre, left to right by centre when the
// centres lie within 2 pixels vertically. Not a strict weak order (the band
// is not transitive): sort stably, so ties keep the page's order.
bool candidateOrderLess(const VectorDimensionCandidate& a, const VectorDimensionCandidate& b);

}  // namespace ravo
