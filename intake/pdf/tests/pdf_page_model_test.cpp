/*
 * Checks the page-model helpers that the PDF walk builds on: matrix composition and point
 * transformation, decoding of a text object's UTF-16 units into UTF-8, and the UTF-8 encoder
 * itself. Text objects are built in memory by a local helper, so no PDF file is read. Decoder
 * failures are checked by the exact messages that thrownMessage catches.
 */
#include "intake/pdf/pdf_page_model.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

using test_support::thrownMessage;

// Only kind and text are set; every other field keeps its default.
PdfPageObject textObject(std::u16string units) {
  PdfPageObject object;
  object.kind = PdfObjectKind::text;
  object.text = std::move(units);
  return object;
}

TEST(PdfMatrix, ComposedTransformAppliesTheInnerMatrixFirst) {
  const PdfMatrix scale{2.0, 0.0, 0.0, 3.0, 0.0, 0.0};
  const PdfMatrix shift{1.0, 0.0, 0.0, 1.0, 10.0, 20.0};
  // composeMatrices(outer, inner) applies inner first. (1, 1) is scaled to (2, 3), then shifted by
  // (10, 20), giving (12, 23). With the arguments swapped, it is shifted to (11, 21) first and
  // then scaled to (22, 63).
  const PdfPoint scaled_then_shifted = transformPoint(composeMatrices(shift, scale), 1.0, 1.0);
  EXPECT_EQ(scaled_then_shifted.x, 12.0);
  EXPECT_EQ(scaled_then_shifted.y, 23.0);
  const PdfPoint shifted_then_scaled = transformPoint(composeMatrices(scale, shift), 1.0, 1.0);
  EXPECT_EQ(shifted_then_scaled.x, 22.0);
  EXPECT_EQ(shifted_then_scaled.y, 63.0);

  // A rotation's off-diagonal terms land where the PDF convention puts them.
  const PdfMatrix quarter_turn{0.0, 1.0, -1.0, 0.0, 0.0, 0.0};
  // With x' = a*x + c*y + e and y' = b*x + d*y + f, (1, 0) is shifted to (11, 20), and the turn
  // then maps it to (-20, 11).
  const PdfPoint turned = transformPoint(composeMatrices(quarter_turn, shift), 1.0, 0.0);
  EXPECT_EQ(turned.x, -20.0);
  EXPECT_EQ(turned.y, 11.0);
}

TEST(TextObjectText, DecodesUtf16IntoUtf8) {
  struct Case {
    std::u16string units;
    std::string utf8;
  };
  // The zero-unit case is built with an explicit length of 5, because the literal on its own would
  // end at the embedded zero.
  const Case cases[] = {
      {u"25", "25"},
      {u"\u00D810",
       "\xC3\x98"
       "10"},                                   // two UTF-8 bytes
      {u"\u2300", "\xE2\x8C\x80"},              // three
      {u"x\xD835\xDC00", "x\xF0\x9D\x90\x80"},  // a pair joins into four
      {std::u16string(u"12\0"
                      u"34",
                      5),
       "12"},  // ends at the first zero unit
      {u"", ""},
      {u"\uFFFD", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textObjectText(textObject(c.units)), c.utf8);
  }
}

TEST(TextObjectText, RefusesBrokenSurrogates) {
  struct Case {
    std::u16string units;
    std::string message;
  };
  const Case cases[] = {
      {u"1\xD835", "PDF text contains an incomplete UTF-16 surrogate pair"},
      {u"\xD835"
       u"1",
       "PDF text contains an invalid UTF-16 surrogate pair"},
      {u"\xD835\xD835", "PDF text contains an invalid UTF-16 surrogate pair"},
      {u"1\xDC00", "PDF text contains an unmatched UTF-16 low surrogate"},
  };
  // Each case must throw std::runtime_error with exactly this text. A high surrogate at the end is
  // incomplete. One followed by anything but a low surrogate is invalid. A low surrogate with no
  // high one before it is unmatched.
  for (const Case& c : cases) {
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { textObjectText(textObject(c.units)); }),
              c.message);
  }
}

TEST(AppendUtf8, UsesTheShortestFormAtEachBoundary) {
  struct Case {
    std::uint32_t code_point;
    std::string bytes;
  };
  const Case cases[] = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string checks that appendUtf8 adds after the existing bytes
    // instead of replacing them.
    std::string out = "a";
    appendUtf8(out, c.code_point);
    EXPECT_EQ(out, "a" + c.bytes) << c.code_point;
  }
}

}  // namespace
}  // namespace ravo
