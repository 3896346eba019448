#pragma once
// Synthetic page vectors for the vector text tests: a US Letter page at
// 300 DPI, 2550 x 3300 pixels, holding whatever text items a test places.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "intake/pdf_page_vectors.h"

namespace ravo::test_support {

inline TextItem textAt(std::string text, double x, double y, double width, double height) {
  return TextItem{std::move(text), SourceBox{x, y, width, height}};
}

inline PdfPageVectors letterPage(std::vector<TextItem> texts) {
  PdfPageVectors page;
  page.page.page_index = 0;
  page.page.width_pt = 612.0;
  page.page.height_pt = 792.0;
  page.width_px = 2550;
  page.height_px = 3300;
  page.dpi = 300.0;
  page.texts = std::move(texts);
  return page;
}

inline std::vector<std::string> textsOf(const PdfPageVectors& page) {
  std::vector<std::string> texts;
  for (const TextItem& item : page.texts) {
    texts.push_back(item.text);
  }
  return texts;
}

inline void expectBox(const SourceBox& actual, const SourceBox& expected) {
  EXPECT_DOUBLE_EQ(actual.x, expected.x);
  EXPECT_DOUBLE_EQ(actual.y, expected.y);
  EXPECT_DOUBLE_EQ(actual.width, expected.width);
  EXPECT_DOUBLE_EQ(actual.height, expected.height);
}

}  // namespace ravo::test_support
