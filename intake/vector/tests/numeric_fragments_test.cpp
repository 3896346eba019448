#include "intake/vector/numeric_fragments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/vector/page_vectors_fixture.h"

namespace ravo {
namespace {

using test_support::expectBox;
using test_support::letterPage;
using test_support::textAt;
using test_support::textsOf;

// Glyphs 20 pixels high on the baseline row y = 500.
TextItem glyph(const char* text, double x, double width = 10.0, double y = 500.0) {
  return textAt(text, x, y, width, 20.0);
}

TEST(NumericFragments, GlyphsOnOneLineJoinIntoOneItemWithTheCoveringBox) {
  PdfPageVectors page = letterPage({textAt("NOTE", 900, 100, 80, 20), glyph("5", 134),
                                    glyph("1", 100), glyph(".", 127, 4.0), glyph("2", 115)});
  mergeNumericFragments(page, false);
  ASSERT_EQ(textsOf(page), (std::vector<std::string>{"12.5", "NOTE"}));
  expectBox(page.texts[0].box, {100, 500, 44, 20});
  expectBox(page.texts[1].box, {900, 100, 80, 20});
}

TEST(NumericFragments, HorizontalJoinRules) {
  struct Case {
    const char* name;
    std::vector<TextItem> items;
    std::vector<std::string> expected;
  };
  // The next glyph may start up to 0.45 glyph heights after the previous
  // one ends, overlap it by up to 0.15 heights, and sit up to 0.55 heights
  // off its line.
  const std::vector<Case> cases = {
      {"gap of 0.4 heights", {glyph("1", 100), glyph("2", 118)}, {"12"}},
      {"gap of 0.5 heights", {glyph("1", 100), glyph("2", 120)}, {"1", "2"}},
      {"gap of exactly 0.45 heights", {glyph("1", 100), glyph("2", 119)}, {"12"}},
      {"overlap of exactly 0.15 heights", {glyph("1", 100), glyph("2", 107)}, {"12"}},
      {"exactly 0.55 heights lower", {glyph("1", 100), glyph("2", 112, 10.0, 511.0)}, {"12"}},
      {"overlap of 0.1 heights", {glyph("1", 100), glyph("2", 108)}, {"12"}},
      {"overlap of 0.2 heights", {glyph("1", 100), glyph("2", 106)}, {"1", "2"}},
      {"0.5 heights lower", {glyph("1", 100), glyph("2", 112, 10.0, 510.0)}, {"12"}},
      {"0.6 heights lower", {glyph("1", 100), glyph("2", 112, 10.0, 512.0)}, {"1", "2"}},
      {"a decimal comma", {glyph("1", 100), glyph(",", 112, 4.0), glyph("5", 118)}, {"1,5"}},
      {"blanks and case do not matter", {glyph(" 1 ", 100), glyph("2\t", 112)}, {"12"}},
      {"a lone point starts nothing", {glyph(".", 100, 4.0)}, {"."}},
      {"a point before a digit stays apart", {glyph(".", 100, 4.0), glyph("5", 106)}, {".", "5"}},
      {"a run that is no number is dropped",
       {glyph("1", 100), glyph(".", 112, 4.0), glyph(".", 118, 4.0)},
       {"1", ".", "."}},
      {"a glyph of two characters is no fragment",
       {glyph("1", 100), glyph("23", 112)},
       {"1", "23"}},
      {"the nearest next glyph wins",
       {glyph("1", 100), glyph("2", 113), glyph("3", 111)},
       {"13", "2"}},
      {"joined numbers come first in scan order, then the rest in page order",
       {glyph("3", 300, 10.0, 800.0), textAt("A", 50, 50, 10, 20), glyph("4", 312, 10.0, 800.0),
        glyph("1", 100), glyph("7", 900), glyph("2", 112)},
       {"12", "34", "A", "7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfPageVectors page = letterPage(c.items);
    mergeNumericFragments(page, false);
    EXPECT_EQ(textsOf(page), c.expected);
  }
}

TEST(NumericFragments, EqualGapsGoToTheGlyphListedFirst) {
  // Many glyphs on one spot, so that a sort that is not stable would show.
  const std::string stacked = "9876543298765432987";
  std::vector<TextItem> items;
  for (const char digit : stacked) {
    items.push_back(glyph(std::string(1, digit).c_str(), 112));
  }
  items.push_back(glyph("1", 100));
  PdfPageVectors page = letterPage(items);
  mergeNumericFragments(page, false);
  std::vector<std::string> expected = {"19"};
  for (std::size_t i = 1; i < stacked.size(); ++i) {
    expected.push_back(std::string(1, stacked[i]));
  }
  EXPECT_EQ(textsOf(page), expected);
}

TEST(NumericFragments, VerticalPassJoinsDigitsWrittenBottomToTop) {
  // Text turned a quarter upwards: glyph boxes 20 wide and 10 high, the
  // first digit lowest on the page.
  const std::vector<TextItem> column = {textAt("5", 100, 485, 20, 10),
                                        textAt("2", 100, 500, 20, 10)};
  PdfPageVectors horizontal = letterPage(column);
  mergeNumericFragments(horizontal, false);
  EXPECT_EQ(textsOf(horizontal), (std::vector<std::string>{"5", "2"}));

  PdfPageVectors vertical = letterPage(column);
  mergeNumericFragments(vertical, true);
  ASSERT_EQ(textsOf(vertical), (std::vector<std::string>{"25"}));
  expectBox(vertical.texts[0].box, {100, 485, 20, 25});

  // Half a glyph width apart is too far.
  PdfPageVectors apart = letterPage({textAt("5", 100, 480, 20, 10), textAt("2", 100, 500, 20, 10)});
  mergeNumericFragments(apart, true);
  EXPECT_EQ(textsOf(apart), (std::vector<std::string>{"5", "2"}));
}

TEST(NumericFragments, FiftyThousandGlyphsJoinIntoTheirNumbers) {
  // A table of 250 rows, each of 50 numbers written as four glyphs, and two
  // rows of 800 touching zeros, which read as no number from any start: each
  // of their glyphs starts a group that takes the rest of its row and is
  // dropped. Scanning the page for every glyph would take minutes; the
  // vector benchmark times this page.
  std::vector<TextItem> items;
  for (int row = 0; row < 250; ++row) {
    for (int number = 0; number < 50; ++number) {
      for (int digit = 0; digit < 4; ++digit) {
        const char glyph[2] = {static_cast<char>('0' + (row + number + digit) % 10), '\0'};
        items.push_back(
            textAt(glyph, 10.0 + 48.0 * number + 7.0 * digit, 10.0 + 12.0 * row, 6.0, 10.0));
      }
    }
  }
  for (int row = 0; row < 2; ++row) {
    for (int digit = 0; digit < 800; ++digit) {
      items.push_back(textAt("0", 10.0 + 3.0 * digit, 3100.0 + 100.0 * row, 3.0, 10.0));
    }
  }
  ASSERT_EQ(items.size(), 51600u);
  PdfPageVectors page = letterPage(std::move(items));
  mergeNumericFragments(page, false);
  mergeNumericFragments(page, true);
  ASSERT_EQ(page.texts.size(), 12500u + 1600u);
  EXPECT_EQ(page.texts.front().text, "0123");
  expectBox(page.texts.front().box, {10, 10, 27, 10});
  EXPECT_EQ(page.texts[12499].text, "8901");
  EXPECT_EQ(page.texts[12500].text, "0");
}

TEST(NumericFragments, ScanOrder) {
  // Same line: the left edge decides, not the centre.
  const TextItem wide = textAt("1", 10, 100, 30, 20);
  const TextItem narrow = textAt("2", 12, 100, 2, 20);
  EXPECT_TRUE(fragmentOrderLess(wide, narrow, false));
  EXPECT_FALSE(fragmentOrderLess(narrow, wide, false));
  // Centres more than 2 pixels apart: the higher line first.
  const TextItem higher = textAt("3", 500, 97, 10, 20);
  EXPECT_TRUE(fragmentOrderLess(higher, wide, false));
  const TextItem within_band = textAt("4", 0, 102, 10, 20);
  EXPECT_TRUE(fragmentOrderLess(within_band, wide, false));

  // Glyphs of different heights whose tops stand in the other order: the
  // centres decide the line.
  const TextItem tall = textAt("8", 500, 90, 10, 30);    // top 90, centre y 105
  const TextItem short_ = textAt("9", 100, 95, 10, 10);  // top 95, centre y 100
  EXPECT_TRUE(fragmentOrderLess(short_, tall, false));
  EXPECT_FALSE(fragmentOrderLess(tall, short_, false));
  const TextItem wide_column = textAt("8", 90, 100, 30, 10);    // left 90, centre x 105
  const TextItem narrow_column = textAt("9", 95, 500, 10, 10);  // left 95, centre x 100
  EXPECT_TRUE(fragmentOrderLess(narrow_column, wide_column, true));
  EXPECT_FALSE(fragmentOrderLess(wide_column, narrow_column, true));

  // Same column: the lower top edge first.
  const TextItem low = textAt("5", 100, 500, 20, 10);
  const TextItem high = textAt("6", 100, 480, 20, 10);
  EXPECT_TRUE(fragmentOrderLess(low, high, true));
  EXPECT_FALSE(fragmentOrderLess(high, low, true));
  // Centres more than 2 pixels apart: the left column first.
  const TextItem right_column = textAt("7", 103, 900, 20, 10);
  EXPECT_TRUE(fragmentOrderLess(high, right_column, true));
}

}  // namespace
}  // namespace ravo
