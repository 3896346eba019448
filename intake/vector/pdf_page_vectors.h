#pragma once
// The facts and the native content of one PDF page, as plain values. No PDF
// library is named here: the PDF layer fills these, and the classification
// of dimension text reads them without linking that layer.
//
// Coordinates are pixels of the page rendered at `dpi`: x to the right, y
// downwards from the top-left corner.

#include <cstdint>
#include <string>
#include <vector>

#include "graph/dimension_graph.h"

namespace ravo {

struct PdfPageInfo {
  std::uint32_t page_index = 0;  // 0-based
  // PDF points (1/72 inch), both greater than 0 for a page that was read.
  double width_pt = 0.0;
  double height_pt = 0.0;
  std::int32_t object_count = 0;  // top-level objects only
  // Objects inside forms count by their own kind at any depth; forms
  // themselves are not counted.
  std::int32_t text_objects = 0;
  std::int32_t path_objects = 0;
  std::int32_t image_objects = 0;
  std::int32_t other_objects = 0;
  bool has_vector_content = false;  // path_objects > 0 or text_objects > 0
  std::int32_t invisible_text_objects = 0;
  std::int32_t undecodable_text_objects = 0;
};

// One native text object.
struct TextItem {
  std::string text;  // UTF-8, never empty
  SourceBox box;
};

// One straight piece of a flattened path.
struct PathSegment {
  double x1 = 0.0;
  double y1 = 0.0;
  double x2 = 0.0;
  double y2 = 0.0;
  // Page-wide count of move-to segments before this piece; -1 for pieces of
  // a path that precede its first move-to.
  std::int32_t subpath = -1;
  bool fill = false;
  bool stroke = false;
};

struct PdfPageVectors {
  PdfPageInfo page;
  std::int32_t width_px = 0;
  std::int32_t height_px = 0;
  double dpi = 0.0;
  double elapsed_ms = 0.0;
  std::vector<TextItem> texts;        // walk order
  std::vector<PathSegment> segments;  // walk order
};

}  // namespace ravo
