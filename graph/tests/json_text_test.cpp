#include "graph/json_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/utf8.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

const JsonRefusals kRefusals = {"too deep", "too many", "syntax: "};

// "parsed", "syntax", or the limit's refusal ("too deep", "too many"), with
// the thrown type checked against the kind of refusal.
std::string outcomeOf(const std::string& body) {
  try {
    (void)parseLimitedJsonText(body, kRefusals);
    return "parsed";
  } catch (const JsonSyntaxError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("syntax: [json.exception.", 0), 0u) << error.what();
    return "syntax";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(typeid(error), typeid(std::invalid_argument));
    return error.what();
  }
}

std::string nestedArrays(int levels, const std::string& inside = "") {
  return std::string(levels, '[') + inside + std::string(levels, ']');
}

std::string nestedObjects(int levels) {
  std::string body = "{}";
  for (int i = 1; i < levels; ++i) body = "{\"a\":" + body + "}";
  return body;
}

// An array holding `first` and then zeros, `values` values in all (the array
// included).
std::string arrayOf(std::size_t values, const std::string& first = "0") {
  std::string body = "[" + first;
  for (std::size_t i = 2; i < values; ++i) body += ",0";
  return body + "]";
}

// One object of `members` members, each a distinct key with a zero.
std::string objectOf(std::size_t members) {
  std::string body = "{";
  for (std::size_t i = 0; i < members; ++i) {
    body += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
  }
  return body + "}";
}

TEST(LimitedJsonText, CountsNestingAndValuesAsTheTextIsRead) {
  struct Case {
    std::string name;
    std::string body;
    std::string outcome;
  };
  std::vector<Case> cases = {
      {"sixteen arrays", nestedArrays(16), "parsed"},
      {"seventeen arrays", nestedArrays(17), "too deep"},
      {"sixteen objects", nestedObjects(16), "parsed"},
      {"seventeen objects", nestedObjects(17), "too deep"},
      // Only containers count as levels.
      {"a scalar at the sixteenth level", nestedArrays(16, "\"s\""), "parsed"},
      {"unclosed brackets", std::string(100000, '['), "too deep"},
      {"a million values", arrayOf(1000000), "parsed"},
      {"a million and one", arrayOf(1000001), "too many"},
      // Keys are not values: 999999 members and their object.
      {"a long object", objectOf(999999), "parsed"},
      {"a longer object", objectOf(1000000), "too many"},
      // The first fault in the text decides.
      {"syntax before depth", "[[1,]," + nestedArrays(17), "syntax"},
      {"depth before syntax", "[" + nestedArrays(16, "1,]"), "too deep"},
      {"count before syntax",
       [] {
         std::string body = arrayOf(1000001);
         return body.insert(body.size() - 1, ",");  // "[0,...,0,]"
       }(),
       "too many"},
      // Brackets, quotes and colons inside strings are text.
      {"brackets inside a string", "[\"" + std::string(40, '[') + "\"]", "parsed"},
      {"a key of brackets and a colon", "{\"[[:\":" + nestedArrays(15) + "}", "parsed"},
      {"a key of brackets, too deep", "{\"[[:\":" + nestedArrays(16) + "}", "too deep"},
      {"an escaped quote, then too deep", "[\"a\\\"b]\"," + nestedArrays(16) + "]", "too deep"},
      {"an escaped backslash, then too deep", "[\"\\\\\"," + nestedArrays(16) + "]", "too deep"},
      {"syntax after the last value", "[0] x", "syntax"},
      {"a comment", "[0] // no", "syntax"},
  };
  // Each kind of value counts one: with it in place of one zero a body of a
  // million values still passes, and one of a million and one does not.
  for (const char* value : {"\"text\"", "-1", "18446744073709551615", "1.5", "true", "false",
                            "null", "{}", "[]", "{\"k\":0}"}) {
    const bool two = std::string(value) == "{\"k\":0}";
    cases.push_back(
        {std::string(value) + " at the limit", arrayOf(1000000 - (two ? 1 : 0), value), "parsed"});
    cases.push_back({std::string(value) + " past the limit",
                     arrayOf(1000001 - (two ? 1 : 0), value), "too many"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomeOf(c.body), c.outcome);
  }
}

TEST(LimitedJsonText, BuildsTheDocumentWithSortedKeys) {
  const nlohmann::json body =
      parseLimitedJsonText("{\"b\": [1, 2.5, null], \"a\": {\"y\": true, \"x\": \"\"}}", kRefusals);
  EXPECT_EQ(body.dump(), "{\"a\":{\"x\":\"\",\"y\":true},\"b\":[1,2.5,null]}");
}

TEST(LimitedJsonText, ASyntaxErrorCarriesThePrefixAndTheLibrarysMessageInValidUtf8) {
  const std::string library = test_support::thrownMessage<nlohmann::json::exception>(
      [] { return nlohmann::json::parse("{\"a\": 1,}"); });
  EXPECT_EQ(test_support::thrownMessage<JsonSyntaxError>(
                [] { return parseLimitedJsonText("{\"a\": 1,}", kRefusals); }),
            "syntax: " + library);
  // The same message where the text goes on to break a limit.
  const std::string then_too_deep = "{\"a\": 1,}" + nestedArrays(17);
  EXPECT_EQ(test_support::thrownMessage<JsonSyntaxError>(
                [&] { return parseLimitedJsonText(then_too_deep, kRefusals); }),
            "syntax: " + library);
  EXPECT_EQ(test_support::thrownMessage<JsonSyntaxError>(
                [] { return parseLimitedJsonText("[\"caf\xE9\"]", kRefusals); }),
            "syntax: [json.exception.parse_error.101] parse error at line 1, column 7: syntax "
            "error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
            "'\"caf\xEF\xBF\xBD\"'");
}

// A text's verdict: the document it holds, or the message it is refused with.
struct Verdict {
  std::optional<nlohmann::json> document;
  std::string message;
};

Verdict readerVerdict(const std::string& text) {
  try {
    return {parseJsonText(text), ""};
  } catch (const JsonSyntaxError& error) {
    return {std::nullopt, error.what()};
  }
}

Verdict libraryVerdict(const std::string& text) {
  try {
    return {nlohmann::json::parse(text), ""};
  } catch (const nlohmann::json::exception& error) {
    return {std::nullopt, error.what()};
  }
}

// What the reader must answer: the library's own verdict on the text, its
// message cut as every quote of it is, except where the library took a NUL
// outside a string for the end of the text. There the text is refused as the
// library refuses another control byte in its place (U+001F here), the byte
// shown as the NUL it is.
Verdict expectedVerdict(const std::string& text) {
  const std::size_t nul = text.find('\0');
  Verdict verdict;
  bool nul_ended = false;
  try {
    verdict.document = nlohmann::json::parse(text);
    nul_ended = nul != std::string::npos;
  } catch (const nlohmann::json::parse_error& error) {
    verdict.message = error.what();
    nul_ended = nul != std::string::npos && error.byte == nul + 1 &&
                verdict.message.find("unexpected end of input") != std::string::npos;
  } catch (const nlohmann::json::exception& error) {
    verdict.message = error.what();
  }
  if (nul_ended) {
    std::string stand_in = text;
    stand_in[nul] = '\x1F';
    verdict = libraryVerdict(stand_in);
    EXPECT_FALSE(verdict.document.has_value());
    const std::size_t shown = verdict.message.rfind("<U+001F>");
    EXPECT_NE(shown, std::string::npos) << verdict.message;
    if (shown != std::string::npos) verdict.message.replace(shown, 8, "<U+0000>");
  }
  if (!verdict.document) verdict.message = platform::quoteLibraryText(verdict.message);
  return verdict;
}

// The first bytes of a text, with every byte outside printable ASCII as \xNN,
// to name a failing case.
std::string shown(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && out.size() < 300; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += text[i];
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
    }
  }
  return out + " (" + std::to_string(text.size()) + " bytes)";
}

void expectAgreement(const std::string& text) {
  const Verdict expected = expectedVerdict(text);
  const Verdict actual = readerVerdict(text);
  if (expected.document) {
    ASSERT_TRUE(actual.document.has_value()) << shown(text) << "\n" << actual.message;
    EXPECT_EQ(actual.document->dump(), expected.document->dump()) << shown(text);
  } else {
    EXPECT_FALSE(actual.document.has_value()) << shown(text);
    EXPECT_EQ(actual.message, expected.message) << shown(text);
  }
  // Where no nesting can break the limit, the limited reader agrees too.
  const auto containers =
      std::count(text.begin(), text.end(), '[') + std::count(text.begin(), text.end(), '{');
  if (containers <= kMaxJsonNesting) {
    try {
      const nlohmann::json document =
          parseLimitedJsonText(text, {"too deep", "too many", "syntax: "});
      EXPECT_TRUE(expected.document && document == *expected.document) << shown(text);
    } catch (const JsonSyntaxError& error) {
      EXPECT_EQ(error.what(), "syntax: " + expected.message) << shown(text);
    }
  }
}

// Texts near and far from JSON: the pieces a parser meets (brackets,
// literals, strings with escapes, numbers), runs of 0 to 2000 blanks between
// them, and the bytes that break them (NULs, control bytes, bytes that are
// not UTF-8, cuts).
class TextMaker {
 public:
  explicit TextMaker(std::uint32_t seed) : random_(seed) {}

  std::string blanks() {
    static constexpr char kBlanks[] = {' ', '\t', '\n', '\r'};
    const std::size_t length = below(4) == 0 ? below(2001) : below(3);
    std::string run;
    const bool mixed = below(2) == 0;
    const char only = kBlanks[below(4)];
    for (std::size_t i = 0; i < length; ++i) run += mixed ? kBlanks[below(4)] : only;
    return run;
  }

  std::string piece() {
    static const char* const kFixed[] = {"[",     "]",    "{",   "}",   ",",    ":",      "true",
                                         "false", "null", "tru", "nul", "fals", "\"k\":", "x"};
    switch (below(8)) {
      case 0:
      case 1:
      case 2:
        return kFixed[below(std::size(kFixed))];
      case 3:
        return string();
      case 4:
        return number();
      case 5:
        return std::string(1, '\0');
      case 6:
        return std::string(1, static_cast<char>(below(256)));
      default:
        return std::string(below(3) + 1, "[]{},:"[below(6)]);
    }
  }

  std::string string() {
    static const char* const kParts[] = {
        "ab",       "\\\"",  "\\\\",    "\\n",         "\\/", "\\u00e9", "\\ud83d\\ude00",
        "\\x",      "\\u12", "\\ud83d", "\n",          "\t",  " ",       "[]{}:,",
        "\xC3\xA9", "\xC3",  "\xFF",    "\xE2\x82\xAC"};
    std::string text = "\"";
    if (below(8) == 0) {
      text += below(2) == 0 ? std::string(400 + below(1100), 'a')
                            : std::string(2 * (200 + below(550)), '\\');
    }
    for (std::size_t parts = below(6); parts > 0; --parts) {
      text += below(16) == 0 ? std::string(1, '\0') : kParts[below(std::size(kParts))];
    }
    if (below(10) != 0) text += "\"";
    return text;
  }

  std::string number() {
    static const char* const kNumbers[] = {"0",  "-1", "12.5e-3", "-0.0E+2", "1e400", "-", "1.",
                                           "1e", "01", "-0",      "2.",      "1e+",   "7"};
    if (below(6) == 0) {
      return (below(2) == 0 ? "1" : "-9") + std::string(400 + below(1100), below(2) ? '0' : '7');
    }
    return kNumbers[below(std::size(kNumbers))];
  }

  std::string randomText() {
    std::string text = below(20) == 0 ? "\xEF\xBB\xBF" : "";
    for (std::size_t pieces = 1 + below(30); pieces > 0; --pieces) text += blanks() + piece();
    return text + blanks();
  }

  std::string value(int depth) {
    switch (depth > 3 ? below(3) : below(5)) {
      case 0:
        return string();
      case 1:
        return number();
      case 2:
        return std::string(below(2) ? "true" : "null");
      case 3: {
        std::string text = "[";
        for (std::size_t n = below(4); n > 0; --n) {
          text += blanks() + value(depth + 1) + blanks() + (n > 1 ? "," : "");
        }
        return text + blanks() + "]";
      }
      default: {
        std::string text = "{";
        for (std::size_t n = below(4); n > 0; --n) {
          text += blanks() + "\"k" + std::to_string(n) + "\"" + blanks() + ":" + blanks() +
                  value(depth + 1) + (n > 1 ? "," : "");
        }
        return text + blanks() + "}";
      }
    }
  }

  // A document with one fault, or none: cut short, a piece put in, a byte
  // taken out or replaced.
  std::string mutatedDocument() {
    std::string text = blanks() + value(0) + blanks();
    const std::size_t at = below(text.size() + 1);
    switch (below(6)) {
      case 0:
        text.resize(at);
        break;
      case 1:
        text.insert(at, piece());
        break;
      case 2:
        if (at < text.size()) text.erase(at, 1);
        break;
      case 3:
        if (at < text.size()) text[at] = below(2) ? '\0' : static_cast<char>(below(256));
        break;
      default:
        break;
    }
    return text;
  }

 private:
  std::size_t below(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
  }

  std::mt19937 random_;
};

// The reference: on thousands of texts, every verdict the library reaches on
// the text as given (a document, or its message: position, quote and all,
// cut at 512 bytes), and the NUL rule where the library would have stopped
// at a NUL.
TEST(JsonText, AgreesWithTheLibraryOnRandomAndMutatedTexts) {
  TextMaker maker(20240611);
  for (int i = 0; i < 2500; ++i) {
    expectAgreement(maker.randomText());
    expectAgreement(maker.mutatedDocument());
    if (HasFailure()) return;
  }
}

// Shapes where the library's quote runs far past the cut, at sizes the
// library can still be asked about: blanks between literals, long runs after
// a long number or string, a newline that ends a number the parser then
// refuses (the library counts its column as 0).
TEST(JsonText, AgreesWithTheLibraryWhereItsQuoteIsLong) {
  std::string literals = "[null";
  for (int i = 0; i < 300; ++i) literals += std::string(700, '\n') + ",\r\n\tnull";
  const std::string long_number = std::string(600, '1');
  const std::string cases[] = {
      literals + "x",
      literals + std::string(1, '\0'),
      "{" + long_number + std::string(700, '\n') + "}",
      "{\"a\":" + long_number + std::string(700, '\n') + "\"b\"}",
      "[\"" + std::string(700, 'a') + "\"" + std::string(3000, ' ') + "]]",
      std::string(513, '\n') + "x",
      std::string(512, '\n') + "x",
      std::string(511, '\n') + "\r\n" + std::string(100, '\n') + "x",
      std::string(100000, '\n'),
      "[1," + std::string(600, '\n') + "2" + std::string(600, '\t') + "3]",
  };
  for (const std::string& text : cases) expectAgreement(text);
}

TEST(JsonText, ANulOutsideAStringIsASyntaxErrorNeverTheEnd) {
  const std::string prefix = "[json.exception.parse_error.101] parse error at line ";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {std::string("{}\0garbage", 10),
       prefix + "1, column 3: syntax error while parsing value - invalid literal; last read: "
                "'{}<U+0000>'; expected end of input"},
      {std::string(1, '\0'),
       prefix + "1, column 1: syntax error while parsing value - invalid literal; last read: "
                "'<U+0000>'"},
      {std::string("[1\0]", 4),
       prefix + "1, column 3: syntax error while parsing array - invalid literal; last read: "
                "'1<U+0000>'; expected ']'"},
      {std::string("tr\0e", 4),
       prefix + "1, column 3: syntax error while parsing value - invalid literal; last read: "
                "'tr<U+0000>'"},
      // Inside a string the library refuses it itself.
      {std::string("[\"a\0\"]", 6),
       prefix + "1, column 4: syntax error while parsing value - invalid string: control "
                "character U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.text));
    EXPECT_EQ(test_support::thrownMessage<JsonSyntaxError>([&] { (void)parseJsonText(c.text); }),
              c.message);
    EXPECT_EQ(test_support::thrownMessage<JsonSyntaxError>(
                  [&] { (void)parseLimitedJsonText(c.text, kRefusals); }),
              "syntax: " + c.message);
  }
  // An escaped NUL is text.
  EXPECT_EQ(parseJsonText("[\"a\\u0000b\"]")[0].get<std::string>(), std::string("a\0b", 3));
}

}  // namespace
}  // namespace ravo
