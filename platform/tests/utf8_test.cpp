/*
 * Checks toValidUtf8 and quoteLibraryText against tables of byte strings with their expected
 * output, and against exhaustive or generated inputs. The table tests run every case and report
 * each failure by its name, while the sweeps use ASSERT and stop at the first failing input. The
 * JSON library's dump serves as a separate UTF-8 judge. The quote test ties each cut text back to
 * toValidUtf8's output, so the two functions are checked against each other as well as alone.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace ravo::platform {
namespace {

// Every expected replacement below is this one three-byte unit, so a replaced stretch of one, two
// or three bad bytes always becomes exactly three bytes.
const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(ToValidUtf8, KeepsWellFormedTextAndReplacesEachMaximalSubpartOnce) {
  // `what` names the case in the failure message; `bytes` and `expected` are std::string so they
  // can hold a zero byte when built with an explicit length, as in the control-character case.
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  // Each replacement count follows the maximal-subpart rule: for the sequence broken by a new
  // lead, E2 82 is one cut-short unit and one replacement, and C3 A9 then starts afresh and is
  // kept; for the overlong slash, C0 starts nothing and AF is a stray continuation byte, so there
  // are two.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii with controls", std::string("a\tb\n\0c", 7), std::string("a\tb\n\0c", 7)},
      {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E",
       "\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
      {"lowest and highest scalars of each length", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"ends after a lead byte", "boom \xC3", "boom " + kR},
      {"ends inside a three-byte character", "x\xE2\x82", "x" + kR},
      {"ends inside a four-byte character", "\xF0\x9D\x84", kR},
      {"starts with a continuation byte", "\xA9tail", kR + "tail"},
      {"two stray continuation bytes", "\x82\xAC", kR + kR},
      {"bytes never used", "\xFF\xFE\xC0\xC1\xF5", kR + kR + kR + kR + kR},
      {"overlong slash", "\xC0\xAF", kR + kR},
      {"overlong three-byte form", "\xE0\x80\x80", kR + kR + kR},
      {"surrogate", "\xED\xA0\x80", kR + kR + kR},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kR + kR + kR + kR},
      {"sequence broken by ascii", "\xE2\x28\xA1", kR + "(" + kR},
      {"sequence broken by a new lead", "\xE2\x82\xC3\xA9", kR + "\xC3\xA9"},
      {"latin-1 text", "caf\xE9 cr\xE8me", "caf" + kR + " cr" + kR + "me"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toValidUtf8(c.bytes), c.expected) << c.what;
  }
}

TEST(ToValidUtf8, ResultIsAlwaysWellFormed) {
  // Every pair of bytes, alone and after a four-byte lead: the JSON library's
  // own UTF-8 check is the judge, and well-formed input must come back as is.
  for (const std::string prefix : {"", "\xF0"}) {
    // Two prefixes times 256 times 256 gives 131072 inputs; the F0 prefix puts every pair after a
    // four-byte lead, which covers truncated and broken four-byte sequences.
    for (int first = 0; first < 256; ++first) {
      for (int second = 0; second < 256; ++second) {
        const std::string bytes = prefix + static_cast<char>(first) + static_cast<char>(second);
        const std::string repaired = toValidUtf8(bytes);
        // By default, dump throws nlohmann::json::type_error on invalid UTF-8, so a throw here
        // means the repair let an ill-formed byte through.
        ASSERT_NO_THROW(nlohmann::json(repaired).dump()) << first << " " << second;
        bool well_formed = true;
        try {
          nlohmann::json(bytes).dump();
        } catch (const nlohmann::json::type_error&) {
          well_formed = false;
        }
        // Only inputs that the library itself accepts must come back unchanged; for the rest, the
        // check above is enough.
        if (well_formed) {
          ASSERT_EQ(repaired, bytes) << first << " " << second;
        }
      }
    }
  }
}

TEST(QuoteLibraryText, KeepsAShortTextAndCutsALongOneAtACharacterWithin512Bytes) {
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  // Worked bounds: 511 a's plus a two-byte character make 513 bytes, so the character is dropped
  // and "..." is added; 509 a's plus one bad byte become 509 + 3 = 512 bytes and fit, while 510 +
  // 3 = 513 do not.
  const Case cases[] = {
      {"empty", "", ""},
      {"512 bytes", std::string(512, 'a'), std::string(512, 'a')},
      {"513 bytes", std::string(513, 'a'), std::string(512, 'a') + "..."},
      {"32 MiB", std::string(33554432, '\n'), std::string(512, '\n') + "..."},
      {"a character that ends at byte 512", std::string(510, 'a') + e_acute,
       std::string(510, 'a') + e_acute},
      {"a character that would end past byte 512", std::string(511, 'a') + e_acute + "b",
       std::string(511, 'a') + "..."},
      {"a three-byte character across the cut", std::string(510, 'a') + euro,
       std::string(510, 'a') + "..."},
      // Made valid first: a bad byte counts as the three bytes of U+FFFD.
      {"bad bytes short enough", std::string(509, 'a') + "\xFF", std::string(509, 'a') + kR},
      {"bad bytes past the cut", std::string(510, 'a') + "\xFF", std::string(510, 'a') + "..."},
      {"a cut-short character at the end", std::string(100, 'a') + "\xE2\x82",
       std::string(100, 'a') + kR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteLibraryText(c.text), c.expected) << c.what;
  }
}

// The cut of a text is the cut of its valid form, for texts of any bytes.
TEST(QuoteLibraryText, IsTheStartOfTheValidTextWhateverTheBytes) {
  std::string text;
  // The multiplier is odd, so each run of 256 consecutive bytes holds every byte value once, and
  // the text mixes lead bytes, continuation bytes and bytes that start nothing.
  for (int i = 0; i < 2000; ++i) text += static_cast<char>((i * 7919) % 256);
  // Steps of 37 try the lengths 0, 37, … 1998, so the prefixes end at varied places inside
  // multibyte units.
  for (std::size_t length = 0; length <= text.size(); length += 37) {
    const std::string valid = toValidUtf8(text.substr(0, length));
    const std::string quote = quoteLibraryText(text.substr(0, length));
    if (valid.size() <= kMaxQuotedBytes) {
      EXPECT_EQ(quote, valid) << length;
      continue;
    }
    ASSERT_TRUE(quote.ends_with("...")) << length;
    const std::string kept = quote.substr(0, quote.size() - 3);
    EXPECT_LE(kept.size(), kMaxQuotedBytes);
    // A unit is at most 4 bytes, so stopping before one that does not fit leaves at most 3 of the
    // 512 bytes unused: kept lies between 509 and 512 bytes.
    EXPECT_GT(kept.size(), kMaxQuotedBytes - 4);
    // kept must be a prefix of the valid form, not of the raw bytes, since bad bytes are replaced
    // before the cut.
    EXPECT_EQ(valid.compare(0, kept.size(), kept), 0) << length;
    EXPECT_EQ(toValidUtf8(kept), kept) << length;
  }
}

}  // namespace
}  // namespace ravo::platform
