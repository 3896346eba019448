/*
 * Checks dimensionGraphToJson against a fixed layout: kInput is read with parseDimensionGraph, and
 * the output is compared byte for byte with kCanonical. In kCanonical, keys follow a set order
 * (units, part_class, views, entities, constraints, with id and type first in each item), lists
 * keep their input order, and every number carries a fraction or an exponent. The other tests
 * re-read the output to show it stays stable, build graphs in code to check escapes and empty
 * lists, and corrupt enum values, text and geometry to see which exception each one raises.
 */
#include "graph/graph_writer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "graph/graph_reader.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

// Integers in the input, a non-ASCII id and display name, one constraint with
// and one without a display name, and an arc so every geometry is written.
constexpr const char* kInput = R"({"constraints": [
  {"confidence": 1, "entity_ids": ["Lé"], "id": "D1", "source_bbox": [0, 0, 1e20, 3],
   "type": "distance", "value": 25},
  {"display_name": "R 2,5", "confidence": 0.75, "entity_ids": ["A1"], "id": "R1",
   "source_bbox": [1.5, 2, 0, 0], "type": "radius", "value": 2.5}],
 "entities": [
  {"end": [25, 0], "id": "Lé", "start": [0, 0], "type": "line", "view_id": "V1"},
  {"center": [0, 0], "end_angle_deg": 180, "id": "A1", "radius": 2.5,
   "start_angle_deg": -90, "type": "arc", "view_id": "V2"},
  {"center": [0.1, -3], "id": "C1", "radius": 0.125, "type": "circle", "view_id": "V2"}],
 "part_class": "revolve", "units": "mm",
 "views": [{"type": "side", "id": "V2"}, {"id": "V1", "type": "front"}]})";

// Written out by hand from the layout rules, not produced by the writer.
constexpr const char* kCanonical = R"({
  "units": "mm",
  "part_class": "revolve",
  "views": [
    {
      "id": "V2",
      "type": "side"
    },
    {
      "id": "V1",
      "type": "front"
    }
  ],
  "entities": [
    {
      "id": "Lé",
      "type": "line",
      "view_id": "V1",
      "start": [
        0.0,
        0.0
      ],
      "end": [
        25.0,
        0.0
      ]
    },
    {
      "id": "A1",
      "type": "arc",
      "view_id": "V2",
      "center": [
        0.0,
        0.0
      ],
      "radius": 2.5,
      "start_angle_deg": -90.0,
      "end_angle_deg": 180.0
    },
    {
      "id": "C1",
      "type": "circle",
      "view_id": "V2",
      "center": [
        0.1,
        -3.0
      ],
      "radius": 0.125
    }
  ],
  "constraints": [
    {
      "id": "D1",
      "type": "distance",
      "entity_ids": [
        "Lé"
      ],
      "value": 25.0,
      "confidence": 1.0,
      "source_bbox": [
        0.0,
        0.0,
        1e+20,
        3.0
      ]
    },
    {
      "id": "R1",
      "type": "radius",
      "entity_ids": [
        "A1"
      ],
      "value": 2.5,
      "confidence": 0.75,
      "source_bbox": [
        1.5,
        2.0,
        0.0,
        0.0
      ],
      "display_name": "R 2,5"
    }
  ]
}
)";

TEST(DimensionGraphWriter, WritesTheCanonicalText) {
  // The comparison pins number spelling: the integer 25 comes out as 25.0 and 1e20 as 1e+20. The
  // non-ASCII id stays raw UTF-8, and display_name appears only on R1, after source_bbox.
  EXPECT_EQ(dimensionGraphToJson(parseDimensionGraph(kInput, "input")), kCanonical);
}

// Writing, reading and writing again must give identical bytes; the third pass shows the second
// output is a fixed point too, not just the first.
TEST(DimensionGraphWriter, RoundTripIsByteStable) {
  const std::string first = dimensionGraphToJson(parseDimensionGraph(kInput, "input"));
  const DimensionGraph reread = parseDimensionGraph(first, "first");
  const std::string second = dimensionGraphToJson(reread);
  EXPECT_EQ(first, second);
  const std::string third = dimensionGraphToJson(parseDimensionGraph(second, "second"));
  EXPECT_EQ(second, third);
}

TEST(DimensionGraphWriter, OnlyJsonsMandatoryEscapes) {
  DimensionGraph graph = parseDimensionGraph(kInput, "input");
  // Holds a quote, a backslash, a newline, a tab, the control byte 0x01 and a non-ASCII letter.
  graph.constraints[1].display_name = "say \"hi\"\\\n\t\x01 Ø";
  const std::string text = dimensionGraphToJson(graph);
  EXPECT_NE(text.find(R"("display_name": "say \"hi\"\\\n\t\u0001 Ø")"), std::string::npos) << text;
  EXPECT_EQ(parseDimensionGraph(text, "escaped").constraints[1].display_name,
            graph.constraints[1].display_name);
}

TEST(DimensionGraphWriter, EmptyListsAreWrittenAndReadBack) {
  DimensionGraph graph;
  graph.units = "mm";
  graph.part_class = PartClass::prismatic;
  graph.views.push_back({"F", ViewType::front});
  const std::string text = dimensionGraphToJson(graph);
  // An empty list is written as [] on one line; the comma after entities and none after
  // constraints show that constraints stays last.
  EXPECT_NE(text.find("\"entities\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"constraints\": []\n"), std::string::npos) << text;
  const DimensionGraph back = parseDimensionGraph(text, "empty");
  EXPECT_TRUE(back.entities.empty());
  EXPECT_EQ(back.views.size(), 1u);
}

TEST(DimensionGraphWriter, RefusesWhatCannotBeWritten) {
  DimensionGraph graph = parseDimensionGraph(kInput, "input");
  DimensionGraph badView = graph;
  // Nine is not a named ViewType, so the writer refuses with a logic_error naming the enum instead
  // of writing any name.
  badView.views[0].type = static_cast<ViewType>(9);
  EXPECT_EQ(test_support::thrownMessage<std::logic_error>([&] { dimensionGraphToJson(badView); }),
            "Unknown ViewType value");
  DimensionGraph badEntity = graph;
  badEntity.entities[0].type = static_cast<EntityType>(3);
  EXPECT_THROW(dimensionGraphToJson(badEntity), std::logic_error);
  DimensionGraph badConstraint = graph;
  badConstraint.constraints[1].type = static_cast<ConstraintType>(8);
  EXPECT_THROW(dimensionGraphToJson(badConstraint), std::logic_error);
  DimensionGraph badText = graph;
  badText.constraints[0].id = "D\xff";
  // The byte 0xFF is not valid UTF-8, so the library's serializer raises type_error when it writes
  // this id.
  EXPECT_THROW(dimensionGraphToJson(badText), nlohmann::json::type_error);
  // A geometry that is not the alternative of the entity's type.
  DimensionGraph mismatched = graph;
  // The first entity holds a line geometry, so reading it as a circle throws bad_variant_access.
  mismatched.entities[0].type = EntityType::circle;
  EXPECT_THROW(dimensionGraphToJson(mismatched), std::bad_variant_access);
}

}  // namespace
}  // namespace ravo
