/*
 * Feeds one page's vector walk straight into classifyVectorDimensions, moving the drawing id
 * through, and adds no handling of its own.
 */
#include "intake/pdf/pdf_vector_extraction.h"

#include <utility>

#include "intake/pdf/pdf_page_walk.h"

namespace ravo {

VectorDimensionExtraction extractVectorDimensions(const std::filesystem::path& path,
                                                  std::int32_t page_index, double dpi,
                                                  std::string drawing_id) {
  return classifyVectorDimensions(extractPdfPageVectors(path, page_index, dpi),
                                  std::move(drawing_id));
}

}  // namespace ravo
