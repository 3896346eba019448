#pragma once
// Dimension readings from the native text of one PDF page: the vector walk
// at the given DPI, then the classification of its text.

#include <cstdint>
#include <filesystem>
#include <string>

#include "intake/vector/vector_dimensions.h"

namespace ravo {

// The failures of extractPdfPageVectors pass through unchanged; the
// classification never throws and reports what it cannot use inside the
// response. Holds the PDF lock only while the page is read.
VectorDimensionExtraction extractVectorDimensions(const std::filesystem::path& path,
                                                  std::int32_t page_index, double dpi,
                                                  std::string drawing_id);

}  // namespace ravo
