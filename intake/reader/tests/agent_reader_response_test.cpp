/*
 * Tests parseAgentReaderResponse on a valid three-reading document and on edited copies of it.
 * Each failure case edits a fresh validDocument and compares the whole message: the fixed prefix
 * with the response name, followed by the first fault found. Several cases pair two faults to fix
 * the order of the checks. That order runs root keys, graph, drawing id, then each reading's keys,
 * id, origin, confidence, value, origin-value agreement and box, then duplicates, errors and the
 * operator-confirmed rule. Further tests cover syntax failures, quoted bytes that are not UTF-8,
 * and origin names.
 */
#include "intake/reader/agent_reader_response.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "intake/reader/tests/reader_test_support.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

using nlohmann::ordered_json;

// Every reading built here has confidence 0.9 and box [10, 20, 30, 8]; only the id, value and
// origin vary.
ordered_json reading(const std::string& id, const ordered_json& value, const std::string& origin) {
  return ordered_json{{"constraint_id", id},
                      {"value", value},
                      {"confidence", 0.9},
                      {"origin", origin},
                      {"source_bbox", ordered_json::array({10, 20, 30, 8})}};
}

// Holds two readable readings with numbers, one unreadable reading with a null value, one error
// string and the required null graph. It parses without error.
ordered_json validDocument() {
  return ordered_json{{"drawing_id", "plate-1"},
                      {"dimension_graph", nullptr},
                      {"readings", ordered_json::array({reading("d_width", 120.5, "source_text"),
                                                        reading("d_height", 40, "inferred"),
                                                        reading("d_hole", nullptr, "unreadable")})},
                      {"errors", ordered_json::array({"hole diameter is smudged"})}};
}

// The name passed here appears quoted in every failure message the tests expect.
void parse(const std::string& text) { parseAgentReaderResponse(text, "responses/plate-1.json"); }

std::string parseFailure(const std::string& text) {
  // Yields the message of the std::runtime_error that parse throws, which the tests compare with
  // whole expected strings.
  return test_support::thrownMessage<std::runtime_error>([&] { parse(text); });
}

TEST(AgentReaderResponse, ParsesReadingsInDocumentOrder) {
  const AgentReaderResponse response =
      parseAgentReaderResponse(validDocument().dump(), "responses/plate-1.json");
  EXPECT_EQ(response.drawing_id, "plate-1");
  EXPECT_FALSE(response.dimension_graph.has_value());
  ASSERT_EQ(response.readings.size(), 3u);
  EXPECT_EQ(response.readings[0].constraint_id, "d_width");
  ASSERT_TRUE(response.readings[0].value.has_value());
  EXPECT_DOUBLE_EQ(*response.readings[0].value, 120.5);
  EXPECT_DOUBLE_EQ(response.readings[0].confidence, 0.9);
  EXPECT_EQ(response.readings[0].origin, ReadingOrigin::source_text);
  EXPECT_DOUBLE_EQ(response.readings[0].source_bbox.x, 10.0);
  EXPECT_DOUBLE_EQ(response.readings[0].source_bbox.y, 20.0);
  EXPECT_DOUBLE_EQ(response.readings[0].source_bbox.width, 30.0);
  EXPECT_DOUBLE_EQ(response.readings[0].source_bbox.height, 8.0);
  EXPECT_EQ(response.readings[1].constraint_id, "d_height");
  EXPECT_EQ(response.readings[1].origin, ReadingOrigin::inferred);
  ASSERT_TRUE(response.readings[1].value.has_value());
  EXPECT_DOUBLE_EQ(*response.readings[1].value, 40.0);
  EXPECT_EQ(response.readings[2].origin, ReadingOrigin::unreadable);
  EXPECT_FALSE(response.readings[2].value.has_value());
  EXPECT_EQ(response.errors, std::vector<std::string>{"hole diameter is smudged"});
}

TEST(AgentReaderResponse, EmptyArraysGiveAResponseWithOnlyTheDrawingId) {
  // The keys come in a different order from validDocument, so the parser must not depend on key
  // order.
  const AgentReaderResponse response = parseAgentReaderResponse(
      R"({"errors": [], "readings": [], "dimension_graph": null, "drawing_id": "x"})", "n");
  EXPECT_EQ(response.drawing_id, "x");
  EXPECT_TRUE(response.readings.empty());
  EXPECT_TRUE(response.errors.empty());
}

// Values and boxes at the edges of what the parser accepts.
TEST(AgentReaderResponse, AcceptsBoundaryValues) {
  struct Case {
    const char* what;
    std::function<void(ordered_json&)> edit;
  };
  // Each edit sits at a bound: confidence 0 and 1 are both inside the range, and only width and
  // height must be non-negative, so negative x and y pass.
  const std::vector<Case> cases = {
      {"zero value", [](ordered_json& d) { d["readings"][0]["value"] = 0; }},
      {"negative value", [](ordered_json& d) { d["readings"][0]["value"] = -3.5; }},
      {"confidence 0", [](ordered_json& d) { d["readings"][0]["confidence"] = 0; }},
      {"confidence 1", [](ordered_json& d) { d["readings"][0]["confidence"] = 1; }},
      {"zero-size box",
       [](ordered_json& d) {
         d["readings"][0]["source_bbox"] = ordered_json::array({10, 20, 0, 0});
       }},
      {"negative box position",
       [](ordered_json& d) {
         d["readings"][0]["source_bbox"] = ordered_json::array({-4, -2.5, 1, 1});
       }},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one edit from leaking into the next.
    ordered_json document = validDocument();
    c.edit(document);
    EXPECT_NO_THROW(parse(document.dump())) << c.what;
  }
}

TEST(AgentReaderResponse, RefusesEachFaultWithItsMessage) {
  struct Case {
    const char* what;
    std::function<void(ordered_json&)> edit;
    std::string reason;
  };
  // A complete graph object, used to show that even a well-formed graph is refused.
  const ordered_json validGraph = {{"units", "mm"},
                                   {"part_class", "prismatic"},
                                   {"views", ordered_json::array()},
                                   {"entities", ordered_json::array()},
                                   {"constraints", ordered_json::array()}};
  // Origins are matched case-sensitively. An unknown origin's reason carries no "readings[i]:"
  // location, unlike the other reading faults.
  const std::vector<Case> cases = {
      {"empty object", [](ordered_json& d) { d = ordered_json::object(); },
       "root: missing required field 'drawing_id'"},
      {"not an object", [](ordered_json& d) { d = ordered_json::array(); },
       "root: expected an object"},
      {"two unknown keys, first in sorted order named",
       [](ordered_json& d) {
         // "zeta" is inserted before "alpha" and stays first in the dump, yet "alpha" is named, so
         // unknown keys are reported in sorted order, not document order.
         d["zeta"] = 1;
         d["alpha"] = 1;
       },
       "root: unknown field 'alpha'"},
      {"graph present", [&](ordered_json& d) { d["dimension_graph"] = validGraph; },
       "root: Agent-Reader v2 requires dimension_graph to be null; graph output is a format "
       "error"},
      {"graph false", [](ordered_json& d) { d["dimension_graph"] = false; },
       "root: Agent-Reader v2 requires dimension_graph to be null; graph output is a format "
       "error"},
      {"empty drawing id", [](ordered_json& d) { d["drawing_id"] = ""; },
       "root: field 'drawing_id' must not be empty"},
      {"numeric drawing id", [](ordered_json& d) { d["drawing_id"] = 5; },
       "root: field 'drawing_id' must be a string"},
      {"readings object", [](ordered_json& d) { d["readings"] = ordered_json::object(); },
       "root: readings must be an array"},
      {"reading not an object", [](ordered_json& d) { d["readings"][1] = 3; },
       "readings[1]: expected an object"},
      {"reading missing a key", [](ordered_json& d) { d["readings"][0].erase("confidence"); },
       "readings[0]: missing required field 'confidence'"},
      {"reading extra key", [](ordered_json& d) { d["readings"][2]["note"] = "x"; },
       "readings[2]: unknown field 'note'"},
      {"empty constraint id", [](ordered_json& d) { d["readings"][0]["constraint_id"] = ""; },
       "readings[0]: field 'constraint_id' must not be empty"},
      {"origin in other case", [](ordered_json& d) { d["readings"][0]["origin"] = "Source_Text"; },
       "Unknown VLM reading origin 'Source_Text'"},
      {"empty origin", [](ordered_json& d) { d["readings"][1]["origin"] = ""; },
       "readings[1]: field 'origin' must not be empty"},
      {"confidence as string", [](ordered_json& d) { d["readings"][0]["confidence"] = "0.9"; },
       "readings[0]: confidence must be a number"},
      {"confidence above 1", [](ordered_json& d) { d["readings"][0]["confidence"] = 1.0001; },
       "readings[0]: confidence must be finite and in [0, 1]"},
      {"confidence below 0", [](ordered_json& d) { d["readings"][0]["confidence"] = -0.0001; },
       "readings[0]: confidence must be finite and in [0, 1]"},
      {"value as string", [](ordered_json& d) { d["readings"][1]["value"] = "40"; },
       "readings[1]: value must be a number or null"},
      {"unreadable with value", [](ordered_json& d) { d["readings"][2]["value"] = 6; },
       "readings[2]: unreadable readings must have a null value"},
      {"inferred without value", [](ordered_json& d) { d["readings"][1]["value"] = nullptr; },
       "readings[1]: readable readings must have a numeric value"},
      {"box of three",
       [](ordered_json& d) {
         // Three components where four are required; an object gets the same message.
         d["readings"][0]["source_bbox"] = {1, 2, 3};
       },
       "readings[0].source_bbox: expected [x, y, width, height]"},
      {"box object",
       [](ordered_json& d) { d["readings"][0]["source_bbox"] = ordered_json::object(); },
       "readings[0].source_bbox: expected [x, y, width, height]"},
      {"box with string", [](ordered_json& d) { d["readings"][0]["source_bbox"][3] = "8"; },
       "readings[0].source_bbox: all components must be numbers"},
      {"negative width",
       [](ordered_json& d) {
         d["readings"][0]["source_bbox"] = {10, 20, -1, 5};
       },
       "readings[0].source_bbox: width and height must be non-negative"},
      {"negative height",
       [](ordered_json& d) {
         d["readings"][0]["source_bbox"] = {10, 20, 1, -5};
       },
       "readings[0].source_bbox: width and height must be non-negative"},
      {"duplicate id", [](ordered_json& d) { d["readings"][2]["constraint_id"] = "d_width"; },
       "root: duplicate reading constraint_id 'd_width'"},
      {"errors not array", [](ordered_json& d) { d["errors"] = "bad"; },
       "root: errors must be an array"},
      {"errors with empty string", [](ordered_json& d) { d["errors"].push_back(""); },
       "root: errors must contain non-empty strings"},
      {"errors with number", [](ordered_json& d) { d["errors"].push_back(7); },
       "root: errors must contain non-empty strings"},
      {"operator confirmed",
       [](ordered_json& d) { d["readings"][1]["origin"] = "operator_confirmed"; },
       "root: Agent-Reader v2 cannot claim operator-confirmed provenance"},
      {"operator confirmed and bad errors reports errors",
       [](ordered_json& d) {
         // The errors fault wins here, so the errors array is checked before the
         // operator-confirmed rule.
         d["readings"][0]["origin"] = "operator_confirmed";
         d["errors"] = ordered_json::array({""});
       },
       "root: errors must contain non-empty strings"},
      {"constraint id checked before origin",
       [](ordered_json& d) {
         // A numeric constraint_id paired with a bad origin: the id's type check comes first.
         d["readings"][0]["constraint_id"] = 3;
         d["readings"][0]["origin"] = "guessed";
       },
       "readings[0]: field 'constraint_id' must be a string"},
      {"origin checked before confidence",
       [](ordered_json& d) {
         d["readings"][0]["origin"] = "guessed";
         d["readings"][0]["confidence"] = 2;
       },
       "Unknown VLM reading origin 'guessed'"},
      {"confidence checked before value",
       [](ordered_json& d) {
         d["readings"][0]["confidence"] = 2;
         d["readings"][0]["value"] = "x";
       },
       "readings[0]: confidence must be finite and in [0, 1]"},
      {"value checked before the box",
       [](ordered_json& d) {
         d["readings"][0]["value"] = "x";
         d["readings"][0]["source_bbox"] = {1, 2};
       },
       "readings[0]: value must be a number or null"},
      {"origin and value agreement checked before the box",
       [](ordered_json& d) {
         // An unreadable reading with a value and a short box: origin and value are matched before
         // the box is examined.
         d["readings"][2]["value"] = 1;
         d["readings"][2]["source_bbox"] = {1, 2};
       },
       "readings[2]: unreadable readings must have a null value"},
      {"box components checked in order",
       [](ordered_json& d) {
         // A string in the second slot and a negative height in the fourth: all components are
         // type-checked before the size rule applies.
         d["readings"][0]["source_bbox"] = {1, "y", 3, -4};
       },
       "readings[0].source_bbox: all components must be numbers"},
      {"duplicate reported before a later bad reading",
       [](ordered_json& d) {
         // The duplicate in readings[1] is reported although readings[2] is also bad, so
         // duplicates are caught as the walk reaches each reading.
         d["readings"][1]["constraint_id"] = "d_width";
         d["readings"][2]["confidence"] = 5;
       },
       "root: duplicate reading constraint_id 'd_width'"},
      {"readings checked before errors",
       [](ordered_json& d) {
         // The reading fault wins over a non-array errors value, because readings are walked
         // before errors is examined.
         d["readings"][0]["confidence"] = 5;
         d["errors"] = 1;
       },
       "readings[0]: confidence must be finite and in [0, 1]"},
      {"root keys checked before the graph",
       [](ordered_json& d) {
         // The unknown key wins over a non-null graph, so root keys are checked first.
         d["extra"] = 1;
         d["dimension_graph"] = 1;
       },
       "root: unknown field 'extra'"},
      {"drawing id checked before the readings",
       [](ordered_json& d) {
         d["drawing_id"] = "";
         d["readings"] = ordered_json::object();
       },
       "root: field 'drawing_id' must not be empty"},
      {"a reading's keys checked before its id",
       [](ordered_json& d) {
         // Within a reading, an unknown key is reported before an empty id.
         d["readings"][0]["note"] = 1;
         d["readings"][0]["constraint_id"] = "";
       },
       "readings[0]: unknown field 'note'"},
      {"graph checked before the drawing id",
       [](ordered_json& d) {
         d["dimension_graph"] = 1;
         d["drawing_id"] = "";
       },
       "root: Agent-Reader v2 requires dimension_graph to be null; graph output is a format "
       "error"},
      {"first bad reading stops the walk",
       [](ordered_json& d) {
         // Only readings[0] is named, because the walk stops at the first bad reading.
         d["readings"][0]["confidence"] = 2;
         d["readings"][1]["value"] = "x";
       },
       "readings[0]: confidence must be finite and in [0, 1]"},
  };
  for (const Case& c : cases) {
    ordered_json document = validDocument();
    c.edit(document);
    // Every expected message is the same prefix, with the quoted name from parse, followed by the
    // case's reason.
    EXPECT_EQ(parseFailure(document.dump()),
              "Agent-Reader v2 response 'responses/plate-1.json' is invalid: " + c.reason)
        << c.what;
  }
}

TEST(AgentReaderResponse, WrapsJsonSyntaxFailures) {
  const std::string prefix = "Agent-Reader v2 response 'responses/plate-1.json' is invalid: ";
  // Four syntax faults: an unclosed object, trailing text, a leading comment and empty input. Only
  // the prefix and the presence of some detail after it are checked.
  for (const std::string& text :
       {std::string("{"), validDocument().dump() + " x",
        std::string("// c\n") + validDocument().dump(), std::string("")}) {
    const std::string message = parseFailure(text);
    // rfind from position 0 can match only at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << text << " -> " << message;
    EXPECT_GT(message.size(), prefix.size()) << text;
  }
  // Blank text after the document is not trailing content.
  EXPECT_NO_THROW(parse(validDocument().dump() + " \n\t"));
}

TEST(AgentReaderResponse, QuotedBytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string message = parseFailure(test_support::kLatin1Json);
  EXPECT_EQ(message, "Agent-Reader v2 response 'responses/plate-1.json' is invalid: " +
                         test_support::kLatin1ParseError);
  // nlohmann::json::dump throws on invalid UTF-8 by default, so passing here shows the message is
  // valid UTF-8.
  EXPECT_NO_THROW((void)nlohmann::json(message).dump());
}

TEST(AgentReaderResponse, OriginNames) {
  EXPECT_EQ(readingOriginName(ReadingOrigin::source_text), "source_text");
  EXPECT_EQ(readingOriginName(ReadingOrigin::inferred), "inferred");
  EXPECT_EQ(readingOriginName(ReadingOrigin::unreadable), "unreadable");
  EXPECT_EQ(readingOriginName(ReadingOrigin::operator_confirmed), "operator_confirmed");
  // A programming error, not bad input.
  EXPECT_EQ(test_support::outcomeOf([] { readingOriginName(static_cast<ReadingOrigin>(4)); }),
            "logic_error: Unknown ReadingOrigin value");
}

}  // namespace
}  // namespace ravo
