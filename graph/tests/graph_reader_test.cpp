/*
 * Pins the exact messages and the check order of the DimensionGraph reader. Most tests are tables
 * of FaultCase rows. For each row, runCases starts from a fresh copy of baseGraph, lets the row's
 * edit plant one or two faults, dumps the document and reads it through parseDimensionGraph. It
 * then compares the whole message or expects acceptance. Rows with two faults decide which check
 * runs first. Later tests call the validator and the conflict helper directly, read every field
 * back, and cover text and file failures.
 */
#include "graph/graph_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

using nlohmann::json;
using test_support::outcomeOf;
using test_support::TempDir;
using test_support::thrownMessage;
using test_support::writeFileBytes;

// A valid graph with one of each entity kind and one of each dimension kind
// that the consistency check looks at; rows edit it to make one fault.
json baseGraph() {
  // Every dimension here agrees with its geometry. L1 runs from (0,0) to (10,0), so D1's 10 is its
  // length; D2's diameter 4 is twice C1's radius 2; R1's 3 is A1's radius. Confidences 1 and 0 sit
  // on both ends of [0, 1], and D2's box has zero size, so the base also shows those bounds are
  // accepted. It is built with json::parse, not with the reader under test.
  return json::parse(R"({
    "units": "mm",
    "part_class": "prismatic",
    "views": [{"id": "V1", "type": "front"}, {"id": "V2", "type": "top"}],
    "entities": [
      {"id": "L1", "type": "line", "view_id": "V1", "start": [0, 0], "end": [10, 0]},
      {"id": "C1", "type": "circle", "view_id": "V1", "center": [5, 5], "radius": 2},
      {"id": "A1", "type": "arc", "view_id": "V2", "center": [1, 2], "radius": 3,
       "start_angle_deg": 0, "end_angle_deg": 90}
    ],
    "constraints": [
      {"id": "D1", "type": "distance", "entity_ids": ["L1"], "value": 10, "confidence": 0.9,
       "source_bbox": [1, 2, 3, 4]},
      {"id": "D2", "type": "diameter", "entity_ids": ["C1"], "value": 4, "confidence": 1,
       "source_bbox": [0, 0, 0, 0], "display_name": "Ø4"},
      {"id": "R1", "type": "radius", "entity_ids": ["A1"], "value": 3, "confidence": 0,
       "source_bbox": [0.5, 0, 1, 1]}
    ]
  })");
}

using Edit = std::function<void(json&)>;

// One table row: the name shown by SCOPED_TRACE on failure, an edit applied to a copy of the base
// graph, and the message expected after the reader's "DimensionGraph ... is invalid: " prefix.
struct FaultCase {
  const char* name;
  Edit edit;
  const char* expected;  // the full message, or "<accepted>"
};

// A fresh baseGraph per row keeps one row's edit from leaking into the next. The dumped text has
// the library's sorted keys and no indentation, so the reader sees an ordinary compact document.
void runCases(const std::vector<FaultCase>& cases) {
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    json document = baseGraph();
    c.edit(document);
    const auto read = [&] { parseDimensionGraph(document.dump(), "g.json"); };
    // The sentinel is compared as a std::string, by value, because comparing the two char pointers
    // would compare addresses.
    if (std::string(c.expected) == "<accepted>") {
      EXPECT_NO_THROW(read());
    } else {
      // The whole message is compared, including the name "g.json" given to parseDimensionGraph.
      // Any change of wording or of the order of checks therefore fails the row.
      EXPECT_EQ(thrownMessage<std::runtime_error>(read),
                "DimensionGraph 'g.json' is invalid: " + std::string(c.expected));
    }
  }
}

// Order pinned at the root: object, keys, the units text then its value, the part_class text, the
// shapes of all three arrays, views non-empty, and only then the part_class name. All of these
// come before anything inside the views.
TEST(DimensionGraphReader, RootChecksInOrder) {
  const std::vector<FaultCase> cases = {
      {"not an object", [](json& d) { d = json::array(); }, "root: expected an object"},
      {"unknown key", [](json& d) { d["comment"] = "x"; }, "root: unknown field 'comment'"},
      {"missing units and views: units first in the required list",
       [](json& d) {
         // Both required keys are gone. The message names units because required keys are checked
         // in their list order, not in the object's sorted order.
         d.erase("views");
         d.erase("units");
       },
       "root: missing required field 'units'"},
      {"missing constraints", [](json& d) { d.erase("constraints"); },
       "root: missing required field 'constraints'"},
      {"units not a string", [](json& d) { d["units"] = 1; },
       "root: field 'units' must be a string"},
      {"units empty", [](json& d) { d["units"] = ""; }, "root: field 'units' must not be empty"},
      {"units MM", [](json& d) { d["units"] = "MM"; }, "root: M1 supports units 'mm' only"},
      {"units before part_class",
       [](json& d) {
         // "in" already fails the units value, so the part_class of 3 is never read.
         d["units"] = "in";
         d["part_class"] = 3;
       },
       "root: M1 supports units 'mm' only"},
      {"part_class not a string", [](json& d) { d["part_class"] = json(); },
       "root: field 'part_class' must be a string"},
      {"part_class empty before arrays",
       [](json& d) {
         d["part_class"] = "";
         // An empty part_class is refused while root fields are still being read, before the shape
         // of views is looked at.
         d["views"] = 1;
       },
       "root: field 'part_class' must not be empty"},
      {"views not an array", [](json& d) { d["views"] = json::object(); },
       "views: expected an array"},
      {"entities not an array", [](json& d) { d["entities"] = "L1"; },
       "entities: expected an array"},
      {"constraints not an array", [](json& d) { d["constraints"] = 0; },
       "constraints: expected an array"},
      {"views checked before entities",
       [](json& d) {
         d["views"] = 1;
         d["entities"] = 1;
       },
       "views: expected an array"},
      {"array shapes before empty views",
       [](json& d) {
         // An empty views array passes the array-shape step. The shape of constraints is still
         // checked before views is checked for emptiness.
         d["views"] = json::array();
         d["constraints"] = 1;
       },
       "constraints: expected an array"},
      {"unknown part class with empty views: views first",
       [](json& d) {
         // The emptiness of views is checked before the part_class name is looked up, even though
         // both are faults here.
         d["part_class"] = "sheet";
         d["views"] = json::array();
       },
       "views: must not be empty"},
      {"unknown part class", [](json& d) { d["part_class"] = "sheet"; },
       "root: unknown part_class 'sheet'"},
      {"part class is case-sensitive", [](json& d) { d["part_class"] = "Revolve"; },
       "root: unknown part_class 'Revolve'"},
      {"part class before views",
       [](json& d) {
         // views[0] would fail as "expected an object", yet the part_class name is checked first.
         d["part_class"] = "sheet";
         d["views"][0] = 7;
       },
       "root: unknown part_class 'sheet'"},
      {"empty entities and constraints",
       [](json& d) {
         // Only views must be non-empty; a graph with no entities and no constraints reads without
         // complaint.
         d["entities"] = json::array();
         d["constraints"] = json::array();
       },
       "<accepted>"},
  };
  runCases(cases);
}

// Per view the order is: object, keys, id, type text, then type name, which is case-sensitive.
// Only once a view is fully read is it compared with the views before it, id before type.
TEST(DimensionGraphReader, ViewChecksInOrder) {
  const std::vector<FaultCase> cases = {
      {"view not an object", [](json& d) { d["views"][1] = "V2"; }, "views[1]: expected an object"},
      {"view missing type", [](json& d) { d["views"][0].erase("type"); },
       "views[0]: missing required field 'type'"},
      {"view extra key", [](json& d) { d["views"][0]["name"] = "x"; },
       "views[0]: unknown field 'name'"},
      {"view id empty", [](json& d) { d["views"][0]["id"] = ""; },
       "views[0]: field 'id' must not be empty"},
      {"view id before type",
       [](json& d) {
         // Both id and type are wrong, and id is read first.
         d["views"][1]["id"] = 2;
         d["views"][1]["type"] = "iso";
       },
       "views[1]: field 'id' must be a string"},
      {"view type not a string", [](json& d) { d["views"][0]["type"] = 0; },
       "views[0]: field 'type' must be a string"},
      {"view type empty", [](json& d) { d["views"][0]["type"] = ""; },
       "views[0]: field 'type' must not be empty"},
      {"unknown view type", [](json& d) { d["views"][1]["type"] = "Top"; },
       "views[1]: unknown view type 'Top'"},
      {"duplicate view type", [](json& d) { d["views"][1]["type"] = "front"; },
       "views: duplicate type 'front'"},
      {"duplicate view id", [](json& d) { d["views"][1]["id"] = "V1"; },
       "views: duplicate id 'V1'"},
      {"id and type repeated: the id is reported",
       [](json& d) {
         // Repeating both the id and the type of V1 reports the id, so duplicate ids are tested
         // before duplicate types.
         d["views"][1] = {{"id", "V1"}, {"type", "front"}};
       },
       "views: duplicate id 'V1'"},
      {"a later view's fault comes after an earlier duplicate",
       [](json& d) {
         d["views"][1]["id"] = "V1";
         // The duplicate is found while views[1] is read, before the non-object views[2] is
         // reached. Views are therefore validated one at a time in array order.
         d["views"].push_back("bad");
       },
       "views: duplicate id 'V1'"},
      {"a view's own fault before its repeated id",
       [](json& d) {
         // The unknown type of views[1] is reported even though its id repeats V1: a view's own
         // checks come before the duplicate checks.
         d["views"][1] = {{"id", "V1"}, {"type", "iso"}};
       },
       "views[1]: unknown view type 'iso'"},
      {"views before entities",
       [](json& d) {
         d["views"][1]["type"] = "iso";
         d["entities"][0] = 1;
       },
       "views[1]: unknown view type 'iso'"},
      {"all four view types",
       [](json& d) {
         // front, top, side and section all read. Together with the base's two views, each type
         // appears once, so there is no duplicate-type fault.
         d["views"].push_back({{"id", "V3"}, {"type", "side"}});
         d["views"].push_back({{"id", "V4"}, {"type", "section"}});
       },
       "<accepted>"},
  };
  runCases(cases);
}

// The type text is read first, since it decides which keys are allowed. A present id or view_id is
// checked next, then the type name, then the kind's exact keys and geometry. The view lookup
// follows, and duplicate ids come last.
TEST(DimensionGraphReader, EntityChecksInOrder) {
  const std::vector<FaultCase> cases = {
      {"entity not an object", [](json& d) { d["entities"][0] = json::array(); },
       "entities[0]: expected an object"},
      {"type missing", [](json& d) { d["entities"][1].erase("type"); },
       "entities[1]: field 'type' must be a string"},
      {"type a number", [](json& d) { d["entities"][0]["type"] = 5; },
       "entities[0]: field 'type' must be a string"},
      {"type before id",
       [](json& d) {
         // A missing or non-string type gives "must be a string", never "missing required field",
         // and it wins over the empty id.
         d["entities"][0]["type"] = 5;
         d["entities"][0]["id"] = "";
       },
       "entities[0]: field 'type' must be a string"},
      {"empty id before unknown type",
       [](json& d) {
         // An empty id is refused before "spline" is looked up, so a present id is checked ahead
         // of the type name.
         d["entities"][0]["type"] = "spline";
         d["entities"][0]["id"] = "";
       },
       "entities[0]: field 'id' must not be empty"},
      {"view_id not a string before unknown type",
       [](json& d) {
         d["entities"][0]["type"] = "spline";
         d["entities"][0]["view_id"] = 1;
       },
       "entities[0]: field 'view_id' must be a string"},
      {"id before view_id",
       [](json& d) {
         // When both are present and wrong, id is checked before view_id.
         d["entities"][0]["id"] = 1;
         d["entities"][0]["view_id"] = "";
       },
       "entities[0]: field 'id' must be a string"},
      {"unknown type", [](json& d) { d["entities"][2]["type"] = "spline"; },
       "entities[2]: unknown entity type 'spline'"},
      {"empty type passes the string step", [](json& d) { d["entities"][0]["type"] = ""; },
       "entities[0]: unknown entity type ''"},
      {"unknown type with no id: the type is reported",
       [](json& d) {
         // This entity has neither id nor view_id. Absent keys are not faults until the kind's key
         // check, so the unknown type is what shows. "Line" is refused because type names are
         // case-sensitive.
         d["entities"][0] = {{"type", "Line"}};
       },
       "entities[0]: unknown entity type 'Line'"},
      {"line missing id", [](json& d) { d["entities"][0].erase("id"); },
       "entities[0]: missing required field 'id'"},
      {"line with a circle key", [](json& d) { d["entities"][0]["radius"] = 1; },
       "entities[0]: unknown field 'radius'"},
      {"line start not an array", [](json& d) { d["entities"][0]["start"] = 0; },
       "entities[0].start: expected an array"},
      {"line start of three numbers",
       [](json& d) {
         // Three numbers fail with the same two-number shape message that one number would.
         d["entities"][0]["start"] = {0, 0, 0};
       },
       "entities[0].start: expected [x, y] with two numbers"},
      {"line end with a string",
       [](json& d) {
         d["entities"][0]["end"] = {"1", 0};
       },
       "entities[0].end: expected [x, y] with two numbers"},
      {"line end with a boolean",
       [](json& d) {
         // A boolean is not taken as a number.
         d["entities"][0]["end"] = {1, true};
       },
       "entities[0].end: expected [x, y] with two numbers"},
      {"start before end",
       [](json& d) {
         // An empty start is an array but not a pair, and it is reported before end's non-array 3
         // is seen.
         d["entities"][0]["start"] = json::array();
         d["entities"][0]["end"] = 3;
       },
       "entities[0].start: expected [x, y] with two numbers"},
      {"line endpoints equal",
       [](json& d) {
         d["entities"][0]["end"] = {0, 0};
         // Clearing the constraints removes D1, whose value 10 this zero-length line would
         // contradict, so the entity fault is the only one left.
         d["constraints"] = json::array();
       },
       "entities[0]: line endpoints must be distinct"},
      {"circle missing radius", [](json& d) { d["entities"][1].erase("radius"); },
       "entities[1]: missing required field 'radius'"},
      {"circle with angles", [](json& d) { d["entities"][1]["end_angle_deg"] = 1; },
       "entities[1]: unknown field 'end_angle_deg'"},
      {"circle radius a string", [](json& d) { d["entities"][1]["radius"] = "2"; },
       "entities[1]: field 'radius' must be a number"},
      {"circle radius zero", [](json& d) { d["entities"][1]["radius"] = 0; },
       "entities[1]: radius must be positive"},
      {"circle radius before its center",
       [](json& d) {
         // A radius of -1 is refused before the centre, which is checked last for a circle.
         d["entities"][1]["radius"] = -1;
         d["entities"][1]["center"] = "c";
       },
       "entities[1]: radius must be positive"},
      {"circle center", [](json& d) { d["entities"][1]["center"] = {1}; },
       "entities[1].center: expected [x, y] with two numbers"},
      {"arc missing end angle", [](json& d) { d["entities"][2].erase("end_angle_deg"); },
       "entities[2]: missing required field 'end_angle_deg'"},
      {"arc radius zero and equal angles: the radius",
       [](json& d) {
         // With a zero radius and equal angles, the radius sign is tested before the angles are
         // compared.
         d["entities"][2]["radius"] = 0;
         d["entities"][2]["end_angle_deg"] = 0;
       },
       "entities[2]: radius must be positive"},
      {"arc angle type before the radius value",
       [](json& d) {
         // The angle's type beats the negative radius: all three arc numbers are read before the
         // radius sign is tested.
         d["entities"][2]["radius"] = -2;
         d["entities"][2]["start_angle_deg"] = "0";
       },
       "entities[2]: field 'start_angle_deg' must be a number"},
      {"arc radius read before the angles",
       [](json& d) {
         d["entities"][2]["radius"] = "3";
         d["entities"][2]["start_angle_deg"] = "0";
       },
       "entities[2]: field 'radius' must be a number"},
      {"arc start before end angle",
       [](json& d) {
         // Null is not a number, and start_angle_deg is read before end_angle_deg.
         d["entities"][2]["start_angle_deg"] = json();
         d["entities"][2]["end_angle_deg"] = json();
       },
       "entities[2]: field 'start_angle_deg' must be a number"},
      {"arc equal angles", [](json& d) { d["entities"][2]["end_angle_deg"] = 0.0; },
       "entities[2]: arc angles must be distinct"},
      {"arc angles before center",
       [](json& d) {
         // Equal angles of 0 and 0 are refused before the centre's shape is checked; for an arc
         // the centre comes last.
         d["entities"][2]["end_angle_deg"] = 0;
         d["entities"][2]["center"] = 1;
       },
       "entities[2]: arc angles must be distinct"},
      {"arc center", [](json& d) { d["entities"][2]["center"] = json::object(); },
       "entities[2].center: expected an array"},
      {"unknown view", [](json& d) { d["entities"][1]["view_id"] = "V9"; },
       "C1: unknown view_id 'V9'"},
      {"an entity's own fault before its view_id",
       [](json& d) {
         // The zero radius is reported, not V9. The view is looked up only after the entity's own
         // fields pass, and that later message carries the entity id instead of its index.
         d["entities"][1]["view_id"] = "V9";
         d["entities"][1]["radius"] = 0;
       },
       "entities[1]: radius must be positive"},
      {"unknown view before the repeated id",
       [](json& d) {
         d["entities"][1]["view_id"] = "V9";
         // The unknown view is reported before L1's repeated id. The context is "L1", the id of
         // the entity whose view fails.
         d["entities"][1]["id"] = "L1";
       },
       "L1: unknown view_id 'V9'"},
      {"duplicate entity id", [](json& d) { d["entities"][2]["id"] = "L1"; },
       "entities: duplicate id 'L1'"},
      {"entity ids are their own name space",
       [](json& d) {
         // An entity may share an id with a view. D1 then names entity V1, since constraint ids
         // resolve against entities only.
         d["entities"][0]["id"] = "V1";
         d["constraints"][0]["entity_ids"] = {"V1"};
       },
       "<accepted>"},
      {"entities before constraints",
       [](json& d) {
         // Entities are read before constraints, so constraints[0] being a number is never
         // reached.
         d["entities"][0]["type"] = "spline";
         d["constraints"][0] = 1;
       },
       "entities[0]: unknown entity type 'spline'"},
      {"arc angles are unbounded",
       [](json& d) {
         // Angles may be negative and go beyond one turn; 1e6 is exactly the magnitude limit and
         // passes.
         d["entities"][2]["start_angle_deg"] = -720;
         d["entities"][2]["end_angle_deg"] = 1e6;
       },
       "<accepted>"},
  };
  runCases(cases);
}

// Per constraint the order is: keys with id first, id, type text, entity_ids, confidence, an
// optional display_name, the type name, value, then source_bbox. Next its id is compared with
// earlier ones and its entity ids are resolved against the entities. Consistency with the geometry
// runs only after every constraint is read.
TEST(DimensionGraphReader, ConstraintChecksInOrder) {
  const std::vector<FaultCase> cases = {
      {"constraint not an object", [](json& d) { d["constraints"][0] = "D1"; },
       "constraints[0]: expected an object"},
      {"missing value", [](json& d) { d["constraints"][1].erase("value"); },
       "constraints[1]: missing required field 'value'"},
      {"missing id and source box: id first in the list",
       [](json& d) {
         d["constraints"][0].erase("source_bbox");
         // Both id and source_bbox are missing; id is reported because it comes first in the
         // required list.
         d["constraints"][0].erase("id");
       },
       "constraints[0]: missing required field 'id'"},
      {"unknown key", [](json& d) { d["constraints"][0]["note"] = "x"; },
       "constraints[0]: unknown field 'note'"},
      {"id empty", [](json& d) { d["constraints"][0]["id"] = ""; },
       "constraints[0]: field 'id' must not be empty"},
      {"type not a string", [](json& d) { d["constraints"][0]["type"] = 1; },
       "constraints[0]: field 'type' must be a string"},
      {"id before type",
       [](json& d) {
         d["constraints"][0]["id"] = "";
         d["constraints"][0]["type"] = 1;
       },
       "constraints[0]: field 'id' must not be empty"},
      {"type text before entity_ids",
       [](json& d) {
         d["constraints"][0]["type"] = 1;
         // Only the type's text is checked here. entity_ids comes next, and a name such as
         // "tangent" is looked up much later.
         d["constraints"][0]["entity_ids"] = "L1";
       },
       "constraints[0]: field 'type' must be a string"},
      {"entity_ids a string", [](json& d) { d["constraints"][0]["entity_ids"] = "L1"; },
       "constraints[0].entity_ids: expected an array"},
      {"entity_ids empty", [](json& d) { d["constraints"][0]["entity_ids"] = json::array(); },
       "constraints[0]: entity_ids must not be empty"},
      {"entity_ids with an empty string",
       [](json& d) {
         // One empty element fails the whole list with a single message that gives no index.
         d["constraints"][0]["entity_ids"] = {"L1", ""};
       },
       "constraints[0]: entity_ids must contain non-empty strings"},
      {"entity_ids with a number", [](json& d) { d["constraints"][0]["entity_ids"] = {1}; },
       "constraints[0]: entity_ids must contain non-empty strings"},
      {"entity_ids before confidence",
       [](json& d) {
         d["constraints"][0]["entity_ids"] = json::array();
         d["constraints"][0]["confidence"] = "high";
       },
       "constraints[0]: entity_ids must not be empty"},
      {"confidence a string", [](json& d) { d["constraints"][0]["confidence"] = "0.5"; },
       "constraints[0]: field 'confidence' must be a number"},
      {"confidence above one", [](json& d) { d["constraints"][0]["confidence"] = 1.5; },
       "constraints[0]: confidence must be in [0, 1]"},
      {"confidence below zero", [](json& d) { d["constraints"][2]["confidence"] = -0.0001; },
       "constraints[2]: confidence must be in [0, 1]"},
      {"confidence before an unknown type",
       [](json& d) {
         d["constraints"][0]["confidence"] = 1.5;
         // Confidence is range-checked before the type name is looked up, so "tangent" is not
         // reported.
         d["constraints"][0]["type"] = "tangent";
       },
       "constraints[0]: confidence must be in [0, 1]"},
      {"display_name empty", [](json& d) { d["constraints"][1]["display_name"] = ""; },
       "constraints[1]: field 'display_name' must not be empty"},
      {"confidence before display_name",
       [](json& d) {
         d["constraints"][1]["confidence"] = 2;
         // display_name is optional, but when present it is checked after confidence.
         d["constraints"][1]["display_name"] = "";
       },
       "constraints[1]: confidence must be in [0, 1]"},
      {"display_name null", [](json& d) { d["constraints"][0]["display_name"] = json(); },
       "constraints[0]: field 'display_name' must be a string"},
      {"display_name before the type",
       [](json& d) {
         d["constraints"][1]["display_name"] = 4;
         // A display_name of 4 wins over the miscased type "Diameter", because the type name is
         // looked up after display_name.
         d["constraints"][1]["type"] = "Diameter";
       },
       "constraints[1]: field 'display_name' must be a string"},
      {"unknown type", [](json& d) { d["constraints"][0]["type"] = "tangent"; },
       "constraints[0]: unknown constraint type 'tangent'"},
      {"type before value",
       [](json& d) {
         d["constraints"][0]["type"] = "tangent";
         // The value's type is only read once the type name is known.
         d["constraints"][0]["value"] = "10";
       },
       "constraints[0]: unknown constraint type 'tangent'"},
      {"value a string", [](json& d) { d["constraints"][0]["value"] = "10"; },
       "constraints[0]: field 'value' must be a number"},
      {"value before source box",
       [](json& d) {
         d["constraints"][0]["value"] = json::array();
         d["constraints"][0]["source_bbox"] = 1;
       },
       "constraints[0]: field 'value' must be a number"},
      {"source box not an array", [](json& d) { d["constraints"][0]["source_bbox"] = "0 0 1 1"; },
       "constraints[0].source_bbox: expected an array"},
      {"source box of three",
       [](json& d) {
         // Three components fail the length check, and the message names the four expected.
         d["constraints"][0]["source_bbox"] = {0, 0, 1};
       },
       "constraints[0].source_bbox: expected [x, y, width, height]"},
      {"source box with a string",
       [](json& d) {
         d["constraints"][0]["source_bbox"] = {0, "0", 1, 1};
       },
       "constraints[0].source_bbox: all components must be finite numbers"},
      {"source box: a later non-number wins over a negative width",
       [](json& d) {
         // All four components are checked for being finite numbers before width and height are
         // checked for sign, so the later null beats the negative width.
         d["constraints"][0]["source_bbox"] = {0, 0, -1, json()};
       },
       "constraints[0].source_bbox: all components must be finite numbers"},
      {"negative width",
       [](json& d) {
         d["constraints"][0]["source_bbox"] = {0, 0, -1, 5};
       },
       "constraints[0].source_bbox: width and height must be non-negative"},
      {"negative height",
       [](json& d) {
         // A negative height fails like a negative width. Zero passes, as D2's base box shows.
         d["constraints"][0]["source_bbox"] = {0, 0, 1, -0.5};
       },
       "constraints[0].source_bbox: width and height must be non-negative"},
      {"negative position is fine",
       [](json& d) {
         // Only width and height must be non-negative; x and y may take any finite value.
         d["constraints"][0]["source_bbox"] = {-3, -4, 0, 0};
       },
       "<accepted>"},
      {"duplicate constraint id", [](json& d) { d["constraints"][2]["id"] = "D1"; },
       "constraints: duplicate id 'D1'"},
      {"a constraint's own fault before its repeated id",
       [](json& d) {
         d["constraints"][2]["id"] = "D1";
         // A constraint's own faults come before the duplicate-id check, as with views.
         d["constraints"][2]["confidence"] = 2;
       },
       "constraints[2]: confidence must be in [0, 1]"},
      {"duplicate id before unknown entity",
       [](json& d) {
         d["constraints"][2]["id"] = "D1";
         // The duplicate id is reported before the unknown entity X9, so ids are compared before
         // entity ids are resolved.
         d["constraints"][2]["entity_ids"] = {"X9"};
       },
       "constraints: duplicate id 'D1'"},
      {"unknown entity: the first one not found",
       [](json& d) {
         d["constraints"][0]["type"] = "parallel";
         // L1 resolves and X1 does not. The first unknown id in list order is named, and the
         // context is the constraint id D1.
         d["constraints"][0]["entity_ids"] = {"L1", "X1", "X2"};
       },
       "D1: unknown entity id 'X1'"},
      {"a view id is not an entity id", [](json& d) { d["constraints"][0]["entity_ids"] = {"V1"}; },
       "D1: unknown entity id 'V1'"},
      {"an earlier constraint's unknown entity before a later parse fault",
       [](json& d) {
         d["constraints"][0]["entity_ids"] = {"X1"};
         // D1's unknown entity is found while D1 itself is read, before the confidence of
         // constraints[1] is looked at.
         d["constraints"][1]["confidence"] = 2;
       },
       "D1: unknown entity id 'X1'"},
      {"every parse fault before any consistency fault",
       [](json& d) {
         d["constraints"][0]["value"] = 11;
         // D1's value of 11 contradicts L1's length of 10, yet the parse fault of constraints[2]
         // is reported: consistency waits until all constraints are read.
         d["constraints"][2]["confidence"] = 2;
       },
       "constraints[2]: confidence must be in [0, 1]"},
      {"repeated entity ids are allowed",
       [](json& d) {
         d["constraints"][0]["type"] = "coincident";
         // The same entity may appear twice in a relation; ids need not be distinct.
         d["constraints"][0]["entity_ids"] = {"L1", "L1"};
       },
       "<accepted>"},
      {"every constraint type",
       [](json& d) {
         // Copies of D1 under each remaining type name, with ids set to the type names so they
         // stay unique. A value of -123 passes, so none of these types checks the sign of its
         // value.
         const char* types[] = {"angle", "coincident", "parallel", "perpendicular", "symmetric"};
         for (const char* type : types) {
           json c = d["constraints"][0];
           c["id"] = type;
           c["type"] = type;
           c["value"] = -123;
           d["constraints"].push_back(c);
         }
       },
       "<accepted>"},
  };
  runCases(cases);
}

// Consistency rows replace the entities and constraints with small sets that
// isolate one rule each.
json line(const char* id, double x0, double y0, double x1, double y1) {
  // Builders for the consistency rows. Every entity sits in view V1; circles and arcs are centred
  // at the origin, and arcs run from 0 to 45 degrees.
  return {{"id", id}, {"type", "line"}, {"view_id", "V1"}, {"start", {x0, y0}}, {"end", {x1, y1}}};
}
json circle(const char* id, double radius) {
  return {
      {"id", id}, {"type", "circle"}, {"view_id", "V1"}, {"center", {0, 0}}, {"radius", radius}};
}
json arc(const char* id, double radius) {
  return {{"id", id},         {"type", "arc"},        {"view_id", "V1"},    {"center", {0, 0}},
          {"radius", radius}, {"start_angle_deg", 0}, {"end_angle_deg", 45}};
}
// Every dimension gets confidence 0.5 and a unit box, so only the type, entity ids and value vary
// between rows.
json dimension(const char* id, const char* type, json entityIds, double value) {
  return {{"id", id},       {"type", type},      {"entity_ids", std::move(entityIds)},
          {"value", value}, {"confidence", 0.5}, {"source_bbox", {0, 0, 1, 1}}};
}

// The returned edit owns copies of both arrays, so it does not depend on the caller's temporaries.
Edit set(json entities, json constraints) {
  return [entities, constraints](json& d) {
    d["entities"] = entities;
    d["constraints"] = constraints;
  };
}

// Each row isolates one rule of checkConstraintConsistency or hasConflictingConstraint. Traced
// tolerance cases: 10.0000000005 against 10 differs by 5e-10 and passes. (1,1) to (4,5) has length
// 5 from the 3-4-5 triangle. A line of 1e-9 against 0 differs by exactly 1e-9 and passes. A circle
// of radius 1e-9 has twice the radius 2e-9, so a diameter of 1e-9 is 1e-9 off and passes, while 0
// is 2e-9 off and fails.
TEST(DimensionGraphReader, ConsistencyOfOneEntityDimensions) {
  // The next double above 1e-9: the smallest difference that breaks the inclusive tolerance.
  const double above = std::nextafter(1e-9, 1.0);
  // Conflict rows on a circle of radius 5. A radius of 6 and a diameter of 10, halved to 5, are 1
  // apart, so both are left to the analysis and the graph reads. A diameter of 12 halves to 6,
  // equal to the radius, so there is no conflict, and D, first in array order, fails against 10.
  // Radius 5.0000000015 against diameter 10.000000002 halved to 5.000000001 differ by 5e-10, so
  // there is no conflict and R fails by 1.5e-9.
  const std::vector<FaultCase> cases = {
      {"distance within tolerance",
       set({line("L", 0, 0, 10.0000000005, 0)}, {dimension("D", "distance", {"L"}, 10)}),
       "<accepted>"},
      {"distance along a diagonal",
       set({line("L", 1, 1, 4, 5)}, {dimension("D", "distance", {"L"}, 5)}), "<accepted>"},
      {"distance off by 0.1",
       set({line("L", 0, 0, 10.1, 0)}, {dimension("D", "distance", {"L"}, 10)}),
       "D: distance value contradicts referenced line length"},
      {"difference of exactly 1e-9 passes",
       set({line("L", 0, 0, 1e-9, 0)}, {dimension("D", "distance", {"L"}, 0)}), "<accepted>"},
      {"difference just above 1e-9 fails",
       set({line("L", 0, 0, above, 0)}, {dimension("D", "distance", {"L"}, 0)}),
       "D: distance value contradicts referenced line length"},
      {"a distance on a circle or an arc has no value test",
       set({circle("C", 5), arc("A", 5)},
           {dimension("D1", "distance", {"C"}, 99), dimension("D2", "distance", {"A"}, -1)}),
       "<accepted>"},
      {"a distance between two entities has no value test",
       set({line("L", 0, 0, 10, 0), line("M", 0, 5, 10, 5)},
           {dimension("D", "distance", {"L", "M"}, 123)}),
       "<accepted>"},
      {"a contradicting second distance leaves both to the analysis",
       set({line("L", 0, 0, 10.1, 0)},
           {dimension("D1", "distance", {"L"}, 10), dimension("D2", "distance", {"L"}, 10.1)}),
       "<accepted>"},
      {"two equal wrong distances are not a conflict",
       set({line("L", 0, 0, 10.1, 0)},
           {dimension("D1", "distance", {"L"}, 10), dimension("D2", "distance", {"L"}, 10)}),
       "D1: distance value contradicts referenced line length"},
      {"two distances exactly 1e-9 apart are not a conflict",
       set({line("L", 0, 0, 1, 0)},
           {dimension("D1", "distance", {"L"}, 1e-9), dimension("D2", "distance", {"L"}, 2e-9)}),
       "D1: distance value contradicts referenced line length"},
      {"two distances just over 1e-9 apart are a conflict",
       set({line("L", 0, 0, 1, 0)},
           {dimension("D1", "distance", {"L"}, 1e-9),
            dimension("D2", "distance", {"L"}, std::nextafter(2e-9, 1.0))}),
       "<accepted>"},
      {"a dimension of two entities is no conflict partner",
       set({line("L", 0, 0, 10, 0)},
           {dimension("D1", "distance", {"L"}, 12), dimension("D2", "distance", {"L", "L"}, 10)}),
       "D1: distance value contradicts referenced line length"},
      {"an angle is no conflict partner of a distance",
       set({line("L", 0, 0, 10, 0)},
           {dimension("D1", "distance", {"L"}, 12), dimension("G", "angle", {"L"}, 10)}),
       "D1: distance value contradicts referenced line length"},
      {"a distance is no conflict partner of a radius",
       set({circle("C", 5)},
           {dimension("D", "distance", {"C"}, 7), dimension("R", "radius", {"C"}, 6)}),
       "R: radius value contradicts referenced entity"},
      {"a conflict partner must name the same entity",
       set({circle("C", 5), circle("K", 6)},
           {dimension("R1", "radius", {"C"}, 6), dimension("R2", "radius", {"K"}, 7)}),
       "R1: radius value contradicts referenced entity"},
      {"diameter agrees", set({circle("C", 2.5)}, {dimension("D", "diameter", {"C"}, 5)}),
       "<accepted>"},
      {"diameter contradicts", set({circle("C", 2.5)}, {dimension("D", "diameter", {"C"}, 5.1)}),
       "D: diameter value contradicts referenced circle"},
      {"diameter compares twice the radius, at exactly 1e-9",
       set({circle("C", 1e-9)}, {dimension("D", "diameter", {"C"}, 1e-9)}), "<accepted>"},
      {"diameter compares twice the radius, beyond 1e-9",
       set({circle("C", 1e-9)}, {dimension("D", "diameter", {"C"}, 0)}),
       "D: diameter value contradicts referenced circle"},
      {"diameter on an arc", set({arc("A", 2)}, {dimension("D", "diameter", {"A"}, 4)}),
       "D: diameter must reference a circle"},
      {"diameter on a line", set({line("L", 0, 0, 4, 0)}, {dimension("D", "diameter", {"L"}, 4)}),
       "D: diameter must reference a circle"},
      {"diameter of two circles",
       set({circle("C", 2), circle("K", 2)}, {dimension("D", "diameter", {"C", "K"}, 4)}),
       "D: diameter and radius constraints require exactly one entity"},
      {"radius of the same circle twice",
       set({circle("C", 2)}, {dimension("R", "radius", {"C", "C"}, 2)}),
       "R: diameter and radius constraints require exactly one entity"},
      {"radius on a circle and on an arc",
       set({circle("C", 2), arc("A", 3)},
           {dimension("R1", "radius", {"C"}, 2), dimension("R2", "radius", {"A"}, 3)}),
       "<accepted>"},
      {"radius on an arc at exactly 1e-9",
       set({arc("A", 1e-9)}, {dimension("R", "radius", {"A"}, 2e-9)}), "<accepted>"},
      {"radius on an arc beyond 1e-9",
       set({arc("A", 1e-9)}, {dimension("R", "radius", {"A"}, std::nextafter(2e-9, 1.0))}),
       "R: radius value contradicts referenced entity"},
      {"radius on a line", set({line("L", 0, 0, 4, 0)}, {dimension("R", "radius", {"L"}, 4)}),
       "R: radius must reference a circle or arc"},
      {"radius 6 on a circle of radius 5",
       set({circle("C", 5)}, {dimension("R", "radius", {"C"}, 6)}),
       "R: radius value contradicts referenced entity"},
      {"radius 6 and diameter 10 on a circle of radius 5 conflict with each other",
       set({circle("C", 5)},
           {dimension("D", "diameter", {"C"}, 10), dimension("R", "radius", {"C"}, 6)}),
       "<accepted>"},
      {"a diameter is halved before it is compared with a radius",
       set({circle("C", 5)},
           {dimension("D", "diameter", {"C"}, 12), dimension("R", "radius", {"C"}, 6)}),
       "D: diameter value contradicts referenced circle"},
      {"two diameters conflict",
       set({circle("C", 5)},
           {dimension("D1", "diameter", {"C"}, 11), dimension("D2", "diameter", {"C"}, 12)}),
       "<accepted>"},
      {"values within 1e-9 of each other are no conflict",
       set({circle("C", 5)}, {dimension("R", "radius", {"C"}, 5.0000000015),
                              dimension("D", "diameter", {"C"}, 10.000000002)}),
       "R: radius value contradicts referenced entity"},
      {"the first inconsistent constraint in array order is reported",
       set({line("L", 0, 0, 10, 0), circle("C", 5)},
           {dimension("R", "radius", {"C"}, 4), dimension("D", "distance", {"L"}, 9)}),
       "R: radius value contradicts referenced entity"},
      {"a radius with two entities is refused even if it agrees",
       set({circle("C", 5), line("L", 0, 0, 5, 0)}, {dimension("R", "radius", {"C", "L"}, 5)}),
       "R: diameter and radius constraints require exactly one entity"},
      {"geometric relations have no consistency check",
       set({line("L", 0, 0, 10, 0), circle("C", 5)},
           {dimension("A", "angle", {"L"}, 400), dimension("P", "parallel", {"L"}, -1),
            dimension("Q", "perpendicular", {"C"}, 0), dimension("K", "coincident", {"C"}, 0),
            dimension("S", "symmetric", {"L"}, 0)}),
       "<accepted>"},
  };
  // The wording differs by kind. A distance names the line length, a diameter the circle, and a
  // radius the entity, since a radius may sit on a circle or an arc while a diameter on an arc is
  // refused.
  runCases(cases);
}

// Coordinates, radii, angles and constraint values are limited to 1000000 in
// magnitude, each checked right after its own finiteness; the limit itself
// passes and the next double beyond it does not.
TEST(DimensionGraphReader, MagnitudeLimitInItsPlaceAmongTheChecks) {
  const double limit = 1000000;
  // The next double above the limit: the smallest value that must be refused, with either sign.
  const double above = std::nextafter(limit, 2 * limit);
  const std::vector<FaultCase> cases = {
      {"coordinates at exactly the limit, both signs",
       set({line("L", -limit, limit, limit, -limit)}, json::array()), "<accepted>"},
      {"circle centre and radius at the limit",
       [&](json& d) {
         // C1 at radius 1e6 would contradict D2's diameter of 4, so D2 becomes a radius of the
         // same value and the graph stays consistent.
         d["entities"][1]["center"] = {-limit, limit};
         d["entities"][1]["radius"] = limit;
         d["constraints"][1]["type"] = "radius";
         d["constraints"][1]["value"] = limit;
       },
       "<accepted>"},
      {"arc radius and angles at the limit",
       [&](json& d) {
         // R1 follows A1's new radius, so the only change tested is the magnitude. The angles -1e6
         // and 1e6 also differ, as arc angles must.
         d["entities"][2]["radius"] = limit;
         d["entities"][2]["start_angle_deg"] = -limit;
         d["entities"][2]["end_angle_deg"] = limit;
         d["constraints"][2]["value"] = limit;
       },
       "<accepted>"},
      {"constraint values at the limit",
       set({line("L", 0, 0, limit, 0), line("M", 0, 1, 0, 2)},
           {dimension("D", "distance", {"L"}, limit), dimension("A", "angle", {"L", "M"}, -limit)}),
       "<accepted>"},
      {"start x beyond",
       [&](json& d) {
         // Point messages use the point's own context and say "coordinates" instead of naming a
         // field.
         d["entities"][0]["start"] = {above, 0};
       },
       "entities[0].start: coordinates must be within 1000000 in magnitude"},
      {"end y beyond, negative",
       [&](json& d) {
         d["entities"][0]["end"] = {10, -above};
       },
       "entities[0].end: coordinates must be within 1000000 in magnitude"},
      {"hole centre at 1e308",
       [&](json& d) {
         // 1e308 and 1e200 are finite, so only the magnitude check stops them.
         d["entities"][1]["center"] = {1e308, 5};
       },
       "entities[1].center: coordinates must be within 1000000 in magnitude"},
      {"hole centre at 1e200",
       [&](json& d) {
         d["entities"][1]["center"] = {5, 1e200};
       },
       "entities[1].center: coordinates must be within 1000000 in magnitude"},
      {"circle radius beyond", [&](json& d) { d["entities"][1]["radius"] = above; },
       "entities[1]: field 'radius' must be within 1000000 in magnitude"},
      {"arc radius beyond", [&](json& d) { d["entities"][2]["radius"] = above; },
       "entities[2]: field 'radius' must be within 1000000 in magnitude"},
      {"arc start angle beyond, negative",
       [&](json& d) { d["entities"][2]["start_angle_deg"] = -above; },
       "entities[2]: field 'start_angle_deg' must be within 1000000 in magnitude"},
      {"arc end angle beyond", [&](json& d) { d["entities"][2]["end_angle_deg"] = above; },
       "entities[2]: field 'end_angle_deg' must be within 1000000 in magnitude"},
      {"constraint value beyond, negative", [&](json& d) { d["constraints"][1]["value"] = -above; },
       "constraints[1]: field 'value' must be within 1000000 in magnitude"},
      {"a value of a relation is limited too",
       [&](json& d) {
         // A coincident relation has no value test, yet its value is still limited: the limit
         // applies by field, whatever the constraint type.
         d["constraints"][0]["type"] = "coincident";
         d["constraints"][0]["value"] = 1e12;
       },
       "constraints[0]: field 'value' must be within 1000000 in magnitude"},
      {"source boxes are pixels and not limited",
       [&](json& d) {
         // Source boxes are only checked for finiteness, so 1e300 and negative positions pass.
         d["constraints"][0]["source_bbox"] = {-1e12, 1e300, 1e12, 1e300};
       },
       "<accepted>"},
      // Where the check stands among the others.
      {"point shape before magnitude",
       [&](json& d) {
         // The string makes the pair fail its shape check before 1e7 is weighed.
         d["entities"][0]["start"] = {1e7, "0"};
       },
       "entities[0].start: expected [x, y] with two numbers"},
      {"start magnitude before the end's shape",
       [&](json& d) {
         d["entities"][0]["start"] = {1e7, 0};
         // start is checked in full, magnitude included, before end is read.
         d["entities"][0]["end"] = 3;
       },
       "entities[0].start: coordinates must be within 1000000 in magnitude"},
      {"magnitude before distinct endpoints",
       [&](json& d) {
         d["entities"][0]["start"] = {1e7, 0};
         // Equal endpoints beyond the limit report the magnitude, because distinctness is tested
         // only after both points are read.
         d["entities"][0]["end"] = {1e7, 0};
       },
       "entities[0].start: coordinates must be within 1000000 in magnitude"},
      {"radius magnitude before its sign", [&](json& d) { d["entities"][1]["radius"] = -1e7; },
       "entities[1]: field 'radius' must be within 1000000 in magnitude"},
      {"radius magnitude before the centre",
       [&](json& d) {
         // A circle's radius goes through number, finiteness, magnitude and sign checks in that
         // order before the centre is read. Both -1e7 and 1e7 stop at the magnitude check.
         d["entities"][1]["radius"] = 1e7;
         d["entities"][1]["center"] = "c";
       },
       "entities[1]: field 'radius' must be within 1000000 in magnitude"},
      {"radius sign before the centre's magnitude",
       [&](json& d) {
         d["entities"][1]["radius"] = 0;
         // With a zero radius, the centre's 1e7 is never reached.
         d["entities"][1]["center"] = {1e7, 0};
       },
       "entities[1]: radius must be positive"},
      {"arc radius magnitude before the start angle's type",
       [&](json& d) {
         d["entities"][2]["radius"] = 1e7;
         // Each arc number is checked in full, magnitude included, before the next is read:
         // radius, then start angle, then end angle.
         d["entities"][2]["start_angle_deg"] = "0";
       },
       "entities[2]: field 'radius' must be within 1000000 in magnitude"},
      {"start angle magnitude before the end angle's type",
       [&](json& d) {
         d["entities"][2]["start_angle_deg"] = 1e7;
         d["entities"][2]["end_angle_deg"] = "90";
       },
       "entities[2]: field 'start_angle_deg' must be within 1000000 in magnitude"},
      {"an angle's magnitude before the radius sign",
       [&](json& d) {
         d["entities"][2]["radius"] = 0;
         // The end angle's magnitude is checked as part of reading it, so it beats the radius
         // sign, which is tested after all three numbers are read.
         d["entities"][2]["end_angle_deg"] = -1e7;
       },
       "entities[2]: field 'end_angle_deg' must be within 1000000 in magnitude"},
      {"an angle's magnitude before distinct angles",
       [&](json& d) {
         d["entities"][2]["start_angle_deg"] = 1e7;
         // With equal angles of 1e7, the start angle's magnitude is reported, since distinctness
         // is tested after reading.
         d["entities"][2]["end_angle_deg"] = 1e7;
       },
       "entities[2]: field 'start_angle_deg' must be within 1000000 in magnitude"},
      {"arc centre magnitude after distinct angles",
       [&](json& d) {
         d["entities"][2]["center"] = {0, 1e7};
         // The centre, read last, is weighed only after the angles are found distinct.
         d["entities"][2]["end_angle_deg"] = 0;
       },
       "entities[2]: arc angles must be distinct"},
      {"an entity's magnitude before its unknown view",
       [&](json& d) {
         d["entities"][1]["view_id"] = "V9";
         // The centre's magnitude beats the unknown view V9, which is looked up after the
         // geometry.
         d["entities"][1]["center"] = {1e7, 0};
       },
       "entities[1].center: coordinates must be within 1000000 in magnitude"},
      {"the first entity's magnitude before a later entity's fault",
       [&](json& d) {
         d["entities"][0]["end"] = {1e7, 0};
         // Entities are checked in array order, each one fully before the next.
         d["entities"][1]["type"] = "spline";
       },
       "entities[0].end: coordinates must be within 1000000 in magnitude"},
      {"entities before constraints",
       [&](json& d) {
         d["entities"][2]["radius"] = 1e7;
         d["constraints"][0]["confidence"] = 2;
       },
       "entities[2]: field 'radius' must be within 1000000 in magnitude"},
      {"confidence before the value's magnitude",
       [&](json& d) {
         d["constraints"][0]["confidence"] = 2;
         // Among a constraint's checks, confidence comes before the type name, and both come
         // before the value and its magnitude.
         d["constraints"][0]["value"] = 1e7;
       },
       "constraints[0]: confidence must be in [0, 1]"},
      {"constraint type before the value's magnitude",
       [&](json& d) {
         d["constraints"][0]["type"] = "tangent";
         d["constraints"][0]["value"] = 1e7;
       },
       "constraints[0]: unknown constraint type 'tangent'"},
      {"value magnitude before the source box",
       [&](json& d) {
         d["constraints"][0]["value"] = 1e7;
         d["constraints"][0]["source_bbox"] = {0, 0, -1, 0};
       },
       "constraints[0]: field 'value' must be within 1000000 in magnitude"},
      {"value magnitude before a repeated id",
       [&](json& d) {
         d["constraints"][2]["id"] = "D1";
         // The value's magnitude is checked while constraints[2] is read, ahead of the duplicate
         // check against D1.
         d["constraints"][2]["value"] = 1e7;
       },
       "constraints[2]: field 'value' must be within 1000000 in magnitude"},
      {"value magnitude before consistency with the line",
       [&](json& d) { d["constraints"][0]["value"] = 1e7; },
       "constraints[0]: field 'value' must be within 1000000 in magnitude"},
  };
  // In the last row, D1's 1e7 would also contradict L1's length of 10, but the magnitude check
  // runs while reading, well before consistency.
  runCases(cases);
}

// Parses a graph that reads only because of a conflict. R's 6 contradicts C's radius 5, but D's 10
// halves to 5, which is 1 away from 6. X's 5 matches L, which runs from (0,0) to (3,4).
TEST(DimensionGraphReader, HasConflictingConstraintDirectly) {
  const DimensionGraph graph = parseDimensionGraph(
      json{{"units", "mm"},
           {"part_class", "revolve"},
           {"views", {{{"id", "V1"}, {"type", "front"}}}},
           {"entities", {circle("C", 5), line("L", 0, 0, 3, 4)}},
           {"constraints",
            {dimension("D", "diameter", {"C"}, 10), dimension("R", "radius", {"C"}, 6),
             dimension("X", "distance", {"L"}, 5), dimension("G", "angle", {"L"}, 30),
             dimension("H", "angle", {"L"}, 60), dimension("Y", "distance", {"L", "L"}, 9)}}}
          .dump(),
      "direct");
  const auto& c = graph.constraints;
  // D and R name the same circle with compatible kinds and values 1 apart after halving, so each
  // is the other's partner.
  EXPECT_TRUE(hasConflictingConstraint(c, c[0]));
  EXPECT_TRUE(hasConflictingConstraint(c, c[1]));
  // X's only other distance, Y, names two entities, so X has no partner.
  EXPECT_FALSE(hasConflictingConstraint(c, c[2]));
  // Angles are never conflicts here, whatever their values.
  EXPECT_FALSE(hasConflictingConstraint(c, c[3]));
  // Only one-entity dimensions take part, on either side.
  EXPECT_FALSE(hasConflictingConstraint(c, c[5]));

  // The consistency check on its own, with the graph edited in code.
  EXPECT_NO_THROW(checkConstraintConsistency(graph, c[2]));
  // Editing a copy leaves the parsed graph as read. A value of 5.5 against L's length of 5 now
  // contradicts.
  DimensionGraph edited = graph;
  edited.constraints[2].value = 5.5;
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { checkConstraintConsistency(edited, edited.constraints[2]); }),
            "X: distance value contradicts referenced line length");
  // An entity id that names nothing breaks the function's precondition. The outcome must then
  // begin with "logic_error: ", not with the message a validation fault gives.
  edited.constraints[2].entity_ids = {"nowhere"};
  // A programming error, not a validation message (invalid_argument is a logic_error too).
  const std::string outcome =
      outcomeOf([&] { checkConstraintConsistency(edited, edited.constraints[2]); });
  EXPECT_EQ(outcome.rfind("logic_error: ", 0), 0u) << outcome;
}

// Text cannot carry infinity or NaN, so these rows edit the parsed document in code and call
// dimensionGraphFromJson directly. The messages then come as std::invalid_argument without the
// file-name prefix.
TEST(DimensionGraphReader, NonFiniteNumbersBuiltInCode) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<FaultCase> cases = {
      {"point x",
       [&](json& d) {
         // Points say "coordinates must be finite". A source box instead reuses its non-number
         // wording, "all components must be finite numbers".
         d["entities"][0]["start"] = {inf, 0};
       },
       "entities[0].start: coordinates must be finite"},
      {"point y",
       [&](json& d) {
         d["entities"][1]["center"] = {0, nan};
       },
       "entities[1].center: coordinates must be finite"},
      {"point shape before finiteness", [&](json& d) { d["entities"][0]["end"] = {nan}; },
       "entities[0].end: expected [x, y] with two numbers"},
      {"point finiteness before magnitude",
       [&](json& d) {
         // In a point, finiteness is tested before magnitude: 1e7 is finite, so the infinity in y
         // is reported.
         d["entities"][0]["start"] = {1e7, inf};
       },
       "entities[0].start: coordinates must be finite"},
      {"radius magnitude before the next field's finiteness",
       [&](json& d) {
         d["entities"][2]["radius"] = 1e7;
         // The radius is checked fully before start_angle_deg is read, so its magnitude beats the
         // NaN.
         d["entities"][2]["start_angle_deg"] = nan;
       },
       "entities[2]: field 'radius' must be within 1000000 in magnitude"},
      {"circle radius", [&](json& d) { d["entities"][1]["radius"] = nan; },
       "entities[1]: field 'radius' must be finite"},
      {"arc radius", [&](json& d) { d["entities"][2]["radius"] = -inf; },
       "entities[2]: field 'radius' must be finite"},
      {"arc end angle", [&](json& d) { d["entities"][2]["end_angle_deg"] = inf; },
       "entities[2]: field 'end_angle_deg' must be finite"},
      {"confidence", [&](json& d) { d["constraints"][0]["confidence"] = nan; },
       "constraints[0]: field 'confidence' must be finite"},
      {"value", [&](json& d) { d["constraints"][1]["value"] = -inf; },
       "constraints[1]: field 'value' must be finite"},
      {"source box",
       [&](json& d) {
         d["constraints"][2]["source_bbox"] = {0, 0, inf, 1};
       },
       "constraints[2].source_bbox: all components must be finite numbers"},
      {"source box NaN height",
       [&](json& d) {
         d["constraints"][2]["source_bbox"] = {0, 0, 1, nan};
       },
       "constraints[2].source_bbox: all components must be finite numbers"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    json document = baseGraph();
    // The same pattern as runCases, but the expected text is the bare "<context>: <message>".
    c.edit(document);
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { dimensionGraphFromJson(document); }),
              c.expected);
  }
}

TEST(DimensionGraphReader, ParsedResultHoldsEveryField) {
  json document = baseGraph();
  // The largest unsigned 64-bit integer reads as its nearest double.
  document["constraints"][2]["source_bbox"][1] = std::numeric_limits<std::uint64_t>::max();
  // Moving the line to run from -1.25 to 8.75 keeps its length at 10, so D1 still agrees. The
  // fractions show that coordinates are not rounded.
  document["entities"][0]["start"] = {-1.25, 0};
  document["entities"][0]["end"] = {8.75, 0};
  const DimensionGraph graph = parseDimensionGraph(document.dump(), "g");
  EXPECT_EQ(graph.units, "mm");
  EXPECT_EQ(graph.part_class, PartClass::prismatic);
  ASSERT_EQ(graph.views.size(), 2u);
  EXPECT_EQ(graph.views[1].id, "V2");
  EXPECT_EQ(graph.views[1].type, ViewType::top);

  ASSERT_EQ(graph.entities.size(), 3u);
  const GraphEntity& l1 = graph.entities[0];
  EXPECT_EQ(l1.id, "L1");
  EXPECT_EQ(l1.view_id, "V1");
  EXPECT_EQ(l1.type, EntityType::line);
  const auto& segment = std::get<LineGeometry>(l1.geometry);
  EXPECT_EQ(segment.start.x, -1.25);
  EXPECT_EQ(segment.end.x, 8.75);
  const GraphEntity& c1 = graph.entities[1];
  EXPECT_EQ(c1.type, EntityType::circle);
  // Asserting the variant index against the enum value ties the order of the geometry alternatives
  // to the EntityType order for these kinds.
  EXPECT_EQ(c1.geometry.index(), static_cast<std::size_t>(EntityType::circle));
  EXPECT_EQ(std::get<CircleGeometry>(c1.geometry).radius, 2.0);
  EXPECT_EQ(std::get<CircleGeometry>(c1.geometry).center.y, 5.0);
  const GraphEntity& a1 = graph.entities[2];
  EXPECT_EQ(a1.type, EntityType::arc);
  EXPECT_EQ(a1.view_id, "V2");
  EXPECT_EQ(a1.geometry.index(), static_cast<std::size_t>(EntityType::arc));
  const auto& bend = std::get<ArcGeometry>(a1.geometry);
  EXPECT_EQ(bend.center.x, 1.0);
  EXPECT_EQ(bend.center.y, 2.0);
  EXPECT_EQ(bend.radius, 3.0);
  EXPECT_EQ(bend.start_angle_deg, 0.0);
  EXPECT_EQ(bend.end_angle_deg, 90.0);

  ASSERT_EQ(graph.constraints.size(), 3u);
  const GraphConstraint& d1 = graph.constraints[0];
  EXPECT_EQ(d1.id, "D1");
  EXPECT_EQ(d1.type, ConstraintType::distance);
  EXPECT_EQ(d1.entity_ids, std::vector<std::string>{"L1"});
  EXPECT_EQ(d1.value, 10.0);
  EXPECT_EQ(d1.confidence, 0.9);
  EXPECT_EQ(d1.source_bbox.x, 1.0);
  EXPECT_EQ(d1.source_bbox.y, 2.0);
  EXPECT_EQ(d1.source_bbox.width, 3.0);
  EXPECT_EQ(d1.source_bbox.height, 4.0);
  // An absent display_name reads as an empty optional, not as an empty string.
  EXPECT_FALSE(d1.display_name.has_value());
  EXPECT_EQ(graph.constraints[1].type, ConstraintType::diameter);
  EXPECT_EQ(graph.constraints[1].display_name, std::optional<std::string>("Ø4"));
  EXPECT_EQ(graph.constraints[2].type, ConstraintType::radius);
  EXPECT_EQ(graph.constraints[2].confidence, 0.0);
  EXPECT_EQ(graph.constraints[2].source_bbox.y,
            static_cast<double>(std::numeric_limits<std::uint64_t>::max()));
}

// The key order of the text does not matter: the keys are shuffled here. A start angle of 370 with
// an end of 10 is kept as written, not reduced to within one turn.
TEST(DimensionGraphReader, KeyOrderOfTheTextDoesNotMatter) {
  const DimensionGraph graph = parseDimensionGraph(
      R"({"constraints": [], "views": [{"type": "side", "id": "S"}], "entities": [
          {"view_id": "S", "end_angle_deg": 10, "start_angle_deg": 370, "radius": 1,
           "center": [0, 0], "type": "arc", "id": "A"}],
          "part_class": "revolve", "units": "mm"})",
      "shuffled");
  EXPECT_EQ(graph.part_class, PartClass::revolve);
  EXPECT_EQ(graph.views[0].type, ViewType::side);
  EXPECT_EQ(std::get<ArcGeometry>(graph.entities[0].geometry).start_angle_deg, 370.0);
}

// Reads text under the name "t" and returns the std::runtime_error message.
std::string textFailure(std::string_view text) {
  return thrownMessage<std::runtime_error>([&] { parseDimensionGraph(text, "t"); });
}

TEST(DimensionGraphReader, TextThatIsNotOneJsonValue) {
  const std::string prefix = "DimensionGraph 't' is invalid: ";
  // Failures of the text itself: empty text, a block comment or a line comment around a valid
  // graph, a second value after it, and a trailing comma. Comments are not allowed, so each case
  // is a library parse error after the reader's prefix.
  const std::string valid = baseGraph().dump();
  const std::string texts[] = {
      "", "/* note */ " + valid, valid + " // note", valid + " {}", "{\"units\": \"mm\",}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const std::string message = textFailure(text);
    // The rest is the JSON library's own wording.
    EXPECT_EQ(message.rfind(prefix + "[json.exception.parse_error.", 0), 0u) << message;
  }
  // A library error that is not a parse error is wrapped the same way.
  const std::string overflow = textFailure("{\"units\": 1e400}");
  // 1e400 overflows a double. The library reports out_of_range rather than parse_error, and the
  // reader wraps it the same way.
  EXPECT_EQ(overflow.rfind(prefix + "[json.exception.out_of_range.", 0), 0u) << overflow;
  // "[]" is valid JSON, so it passes the text stage and fails the root check.
  EXPECT_EQ(textFailure("[]"), prefix + "root: expected an object");
  // Blanks around the single value are accepted.
  EXPECT_NO_THROW(parseDimensionGraph(" \n" + valid + "\n\n", "t"));
}

class GraphFileTest : public ::testing::Test {
 protected:
  static std::string fileFailure(const std::filesystem::path& path) {
    return thrownMessage<std::runtime_error>([&] { readDimensionGraphFile(path); });
  }

  const TempDir dir_{"ravo-graph"};
};

TEST_F(GraphFileTest, ReadsAFile) {
  // dump(2) writes an indented file; the newlines and spaces between tokens read the same as
  // compact text.
  writeFileBytes(dir_ / "g.json", baseGraph().dump(2));
  const DimensionGraph graph = readDimensionGraphFile(dir_ / "g.json");
  EXPECT_EQ(graph.constraints.size(), 3u);
}

TEST_F(GraphFileTest, FileFailuresHaveTheirOwnMessages) {
  const auto path = [&](const char* name) { return (dir_ / name).string(); };
  // A directory named like a graph file fails to open, just as a missing file does.
  std::filesystem::create_directory(dir_ / "folder.json");
  writeFileBytes(dir_ / "empty.json", "");
  // The units "cm" are also wrong, yet the missing part_class is reported, because required keys
  // are checked before the units value.
  writeFileBytes(dir_ / "bad.json", R"({"units": "cm"})");
  EXPECT_EQ(fileFailure(dir_ / "missing.json"),
            "Cannot open DimensionGraph file: " + path("missing.json"));
  EXPECT_EQ(fileFailure(dir_ / "folder.json"),
            "Cannot open DimensionGraph file: " + path("folder.json"));
  // An empty file opens and reads, then fails as JSON with the path as the document's name.
  const std::string empty = fileFailure(dir_ / "empty.json");
  EXPECT_EQ(empty.rfind("DimensionGraph '" + path("empty.json") +
                            "' is invalid: [json.exception.parse_error.",
                        0),
            0u)
      << empty;
  EXPECT_EQ(fileFailure(dir_ / "bad.json"),
            "DimensionGraph '" + path("bad.json") +
                "' is invalid: root: missing required field 'part_class'");
  // Opens, then fails to read (offset 0 of a process's memory is unmapped).
  EXPECT_EQ(fileFailure("/proc/self/mem"), "Cannot read DimensionGraph file: /proc/self/mem");
}

// The whole file is read: a NUL after a valid graph is a syntax error, shown
// as the library shows any other control byte outside a string.
TEST_F(GraphFileTest, ANulByteDoesNotEndTheText) {
  // A compact dump with sorted keys puts views last, so the text ends with V2's type. The
  // assertion keeps the quoted tail in the expected message right.
  const std::string valid = baseGraph().dump();
  ASSERT_TRUE(valid.ends_with("\"top\"}]}"));
  writeFileBytes(dir_ / "nul.json", valid + std::string(1, '\0') + "garbage");
  // The NUL is byte valid.size() + 1 on the only line, which gives the column. The library quotes
  // what it read since the last string began, from "top" through "}]}" and the NUL, and the NUL is
  // shown as <U+0000>.
  EXPECT_EQ(fileFailure(dir_ / "nul.json"),
            "DimensionGraph '" + (dir_ / "nul.json").string() +
                "' is invalid: [json.exception.parse_error.101] parse error at line 1, column " +
                std::to_string(valid.size() + 1) +
                ": syntax error while parsing value - invalid literal; last read: "
                "'\"top\"}]}<U+0000>'; expected end of input");
}

}  // namespace
}  // namespace ravo
