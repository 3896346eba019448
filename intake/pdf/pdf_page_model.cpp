/*
 * Implements the page model's geometry and text helpers: composing and applying affine matrices,
 * boxing a transformed rectangle, and turning a text object's UTF-16 units into UTF-8.
 * transformRect builds on transformPoint, and textObjectText hands each decoded code point to
 * appendUtf8; none of them keeps state between calls.
 */
#include "intake/pdf/pdf_page_model.h"

#include <algorithm>
#include <stdexcept>

namespace ravo {

PdfMatrix composeMatrices(const PdfMatrix& outer, const PdfMatrix& inner) {
  const PdfMatrix& m = outer;
  const PdfMatrix& f = inner;
  // Example: an outer scale by 2 (a = d = 2) after an inner translation e = 5 gives e = 2 * 5 + 0
  // + 0 = 10, so the inner translation is scaled as well.
  return PdfMatrix{m.a * f.a + m.c * f.b, m.b * f.a + m.d * f.b,       m.a * f.c + m.c * f.d,
                   m.b * f.c + m.d * f.d, m.a * f.e + m.c * f.f + m.e, m.b * f.e + m.d * f.f + m.f};
}

PdfPoint transformPoint(const PdfMatrix& matrix, double x, double y) {
  return PdfPoint{matrix.a * x + matrix.c * y + matrix.e, matrix.b * x + matrix.d * y + matrix.f};
}

PdfRect transformRect(const PdfMatrix& matrix, const PdfRect& rect) {
  // All four corners are mapped because under a rotation or shear any corner can end up as the
  // extreme in x or y.
  const PdfPoint corners[4] = {transformPoint(matrix, rect.left, rect.bottom),
                               transformPoint(matrix, rect.left, rect.top),
                               transformPoint(matrix, rect.right, rect.bottom),
                               transformPoint(matrix, rect.right, rect.top)};
  // Seeding with the first corner rather than zeros keeps a box that lies away from the origin
  // from being stretched to reach it.
  PdfRect box{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
  for (const PdfPoint& p : corners) {
    box.left = std::min(box.left, p.x);
    box.bottom = std::min(box.bottom, p.y);
    box.right = std::max(box.right, p.x);
    box.top = std::max(box.top, p.y);
  }
  return box;
}

void appendUtf8(std::string& out, std::uint32_t code_point) {
  const auto byte = [&out](std::uint32_t value) { out.push_back(static_cast<char>(value)); };
  if (code_point < 0x80) {
    byte(code_point);
  } else if (code_point < 0x800) {
    // Example: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    byte(0xC0 | (code_point >> 6));
    byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    byte(0xE0 | (code_point >> 12));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  } else {
    byte(0xF0 | (code_point >> 18));
    byte(0x80 | ((code_point >> 12) & 0x3F));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  }
}

std::string textObjectText(const PdfPageObject& object) {
  const std::u16string& units = object.text;
  std::string text;
  text.reserve(units.size());
  // The reserve only covers one byte per unit, since a non-ASCII unit takes 2 to 4 bytes. A
  // leading zero unit gives an empty string.
  for (std::size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    const std::uint32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == units.size()) {
        throw std::runtime_error("PDF text contains an incomplete UTF-16 surrogate pair");
      }
      const std::uint32_t low = units[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) {
        throw std::runtime_error("PDF text contains an invalid UTF-16 surrogate pair");
      }
      // Example: D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
      appendUtf8(text, 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00));
      // Skips the low unit that was just consumed.
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      throw std::runtime_error("PDF text contains an unmatched UTF-16 low surrogate");
    } else {
      appendUtf8(text, unit);
    }
  }
  return text;
}

}  // namespace ravo
