#include "service/body_json.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "tests/support/thrown.h"

namespace ravo {
namespace {

const BodyJsonRefusals kRefusals = {"too deep", "too many", "syntax: "};

// "parsed", "syntax", or the limit's refusal ("too deep", "too many"), with
// the thrown type checked against the kind of refusal.
std::string outcomeOf(const std::string& body) {
  try {
    (void)parseBodyJson(body, kRefusals);
    return "parsed";
  } catch (const BodyJsonSyntaxError& error) {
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

TEST(BodyJson, CountsNestingAndValuesAsTheTextIsRead) {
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

TEST(BodyJson, BuildsTheDocumentWithSortedKeys) {
  const nlohmann::json body =
      parseBodyJson("{\"b\": [1, 2.5, null], \"a\": {\"y\": true, \"x\": \"\"}}", kRefusals);
  EXPECT_EQ(body.dump(), "{\"a\":{\"x\":\"\",\"y\":true},\"b\":[1,2.5,null]}");
}

TEST(BodyJson, ASyntaxErrorCarriesThePrefixAndTheLibrarysMessageInValidUtf8) {
  const std::string library = test_support::thrownMessage<nlohmann::json::exception>(
      [] { return nlohmann::json::parse("{\"a\": 1,}"); });
  EXPECT_EQ(test_support::thrownMessage<BodyJsonSyntaxError>(
                [] { return parseBodyJson("{\"a\": 1,}", kRefusals); }),
            "syntax: " + library);
  // The same message where the text goes on to break a limit.
  const std::string then_too_deep = "{\"a\": 1,}" + nestedArrays(17);
  EXPECT_EQ(test_support::thrownMessage<BodyJsonSyntaxError>(
                [&] { return parseBodyJson(then_too_deep, kRefusals); }),
            "syntax: " + library);
  EXPECT_EQ(test_support::thrownMessage<BodyJsonSyntaxError>(
                [] { return parseBodyJson("[\"caf\xE9\"]", kRefusals); }),
            "syntax: [json.exception.parse_error.101] parse error at line 1, column 7: syntax "
            "error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
            "'\"caf\xEF\xBF\xBD\"'");
}

}  // namespace
}  // namespace ravo
