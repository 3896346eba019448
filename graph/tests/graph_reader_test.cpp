#include "graph/graph_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace ravo {
namespace {

using nlohmann::json;

// A valid graph with one of each entity kind and one of each dimension kind
// that the consistency check looks at; rows edit it to make one fault.
json baseGraph() {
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

std::string readFailure(const json& document) {
  try {
    parseDimensionGraph(document.dump(), "g.json");
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "<accepted>";
}

using Edit = std::function<void(json&)>;

struct FaultCase {
  const char* name;
  Edit edit;
  const char* expected;  // the full message, or "<accepted>"
};

void runCases(const std::vector<FaultCase>& cases) {
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    json document = baseGraph();
    c.edit(document);
    const std::string expected =
        std::string(c.expected) == "<accepted>"
            ? std::string(c.expected)
            : "DimensionGraph 'g.json' is invalid: " + std::string(c.expected);
    EXPECT_EQ(readFailure(document), expected);
  }
}

TEST(DimensionGraphReader, RootChecksInOrder) {
  const std::vector<FaultCase> cases = {
      {"not an object", [](json& d) { d = json::array(); }, "root: expected an object"},
      {"unknown key", [](json& d) { d["comment"] = "x"; }, "root: unknown field 'comment'"},
      {"missing units and views: units first in the required list",
       [](json& d) {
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
         d["units"] = "in";
         d["part_class"] = 3;
       },
       "root: M1 supports units 'mm' only"},
      {"part_class not a string", [](json& d) { d["part_class"] = json(); },
       "root: field 'part_class' must be a string"},
      {"part_class empty before arrays",
       [](json& d) {
         d["part_class"] = "";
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
         d["views"] = json::array();
         d["constraints"] = 1;
       },
       "constraints: expected an array"},
      {"unknown part class with empty views: views first",
       [](json& d) {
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
         d["part_class"] = "sheet";
         d["views"][0] = 7;
       },
       "root: unknown part_class 'sheet'"},
      {"empty entities and constraints",
       [](json& d) {
         d["entities"] = json::array();
         d["constraints"] = json::array();
       },
       "<accepted>"},
  };
  runCases(cases);
}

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
         d["views"][1]["id"] = 2;
         d["views"][1]["type"] = "iso";
       },
       "views[1]: field 'id' must be a string"},
      {"view type not a string", [](json& d) { d["views"][0]["type"] = 0; },
       "views[0]: field 'type' must be a string"},
      {"unknown view type", [](json& d) { d["views"][1]["type"] = "Top"; },
       "views[1]: unknown view type 'Top'"},
      {"duplicate view type", [](json& d) { d["views"][1]["type"] = "front"; },
       "views: duplicate type 'front'"},
      {"duplicate view id", [](json& d) { d["views"][1]["id"] = "V1"; },
       "views: duplicate id 'V1'"},
      {"id and type repeated: the id is reported",
       [](json& d) {
         d["views"][1] = {{"id", "V1"}, {"type", "front"}};
       },
       "views: duplicate id 'V1'"},
      {"a later view's fault comes after an earlier duplicate",
       [](json& d) {
         d["views"][1]["id"] = "V1";
         d["views"].push_back("bad");
       },
       "views: duplicate id 'V1'"},
      {"views before entities",
       [](json& d) {
         d["views"][1]["type"] = "iso";
         d["entities"][0] = 1;
       },
       "views[1]: unknown view type 'iso'"},
      {"all four view types",
       [](json& d) {
         d["views"].push_back({{"id", "V3"}, {"type", "side"}});
         d["views"].push_back({{"id", "V4"}, {"type", "section"}});
       },
       "<accepted>"},
  };
  runCases(cases);
}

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
         d["entities"][0]["type"] = 5;
         d["entities"][0]["id"] = "";
       },
       "entities[0]: field 'type' must be a string"},
      {"empty id before unknown type",
       [](json& d) {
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
         d["entities"][0]["end"] = {1, true};
       },
       "entities[0].end: expected [x, y] with two numbers"},
      {"start before end",
       [](json& d) {
         d["entities"][0]["start"] = json::array();
         d["entities"][0]["end"] = 3;
       },
       "entities[0].start: expected [x, y] with two numbers"},
      {"line endpoints equal",
       [](json& d) {
         d["entities"][0]["end"] = {0, 0};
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
         d["entities"][2]["radius"] = 0;
         d["entities"][2]["end_angle_deg"] = 0;
       },
       "entities[2]: radius must be positive"},
      {"arc angle type before the radius value",
       [](json& d) {
         d["entities"][2]["radius"] = -2;
         d["entities"][2]["start_angle_deg"] = "0";
       },
       "entities[2]: field 'start_angle_deg' must be a number"},
      {"arc start before end angle",
       [](json& d) {
         d["entities"][2]["start_angle_deg"] = json();
         d["entities"][2]["end_angle_deg"] = json();
       },
       "entities[2]: field 'start_angle_deg' must be a number"},
      {"arc equal angles", [](json& d) { d["entities"][2]["end_angle_deg"] = 0.0; },
       "entities[2]: arc angles must be distinct"},
      {"arc angles before center",
       [](json& d) {
         d["entities"][2]["end_angle_deg"] = 0;
         d["entities"][2]["center"] = 1;
       },
       "entities[2]: arc angles must be distinct"},
      {"arc center", [](json& d) { d["entities"][2]["center"] = json::object(); },
       "entities[2].center: expected an array"},
      {"unknown view", [](json& d) { d["entities"][1]["view_id"] = "V9"; },
       "C1: unknown view_id 'V9'"},
      {"unknown view before the repeated id",
       [](json& d) {
         d["entities"][1]["view_id"] = "V9";
         d["entities"][1]["id"] = "L1";
       },
       "L1: unknown view_id 'V9'"},
      {"duplicate entity id", [](json& d) { d["entities"][2]["id"] = "L1"; },
       "entities: duplicate id 'L1'"},
      {"entity ids are their own name space",
       [](json& d) {
         d["entities"][0]["id"] = "V1";
         d["constraints"][0]["entity_ids"] = {"V1"};
       },
       "<accepted>"},
      {"entities before constraints",
       [](json& d) {
         d["entities"][0]["type"] = "spline";
         d["constraints"][0] = 1;
       },
       "entities[0]: unknown entity type 'spline'"},
      {"arc angles are unbounded",
       [](json& d) {
         d["entities"][2]["start_angle_deg"] = -720;
         d["entities"][2]["end_angle_deg"] = 1e6;
       },
       "<accepted>"},
  };
  runCases(cases);
}

TEST(DimensionGraphReader, ConstraintChecksInOrder) {
  const std::vector<FaultCase> cases = {
      {"constraint not an object", [](json& d) { d["constraints"][0] = "D1"; },
       "constraints[0]: expected an object"},
      {"missing value", [](json& d) { d["constraints"][1].erase("value"); },
       "constraints[1]: missing required field 'value'"},
      {"missing id and source box: id first in the list",
       [](json& d) {
         d["constraints"][0].erase("source_bbox");
         d["constraints"][0].erase("id");
       },
       "constraints[0]: missing required field 'id'"},
      {"unknown key", [](json& d) { d["constraints"][0]["note"] = "x"; },
       "constraints[0]: unknown field 'note'"},
      {"id empty", [](json& d) { d["constraints"][0]["id"] = ""; },
       "constraints[0]: field 'id' must not be empty"},
      {"type not a string", [](json& d) { d["constraints"][0]["type"] = 1; },
       "constraints[0]: field 'type' must be a string"},
      {"entity_ids a string", [](json& d) { d["constraints"][0]["entity_ids"] = "L1"; },
       "constraints[0].entity_ids: expected an array"},
      {"entity_ids empty", [](json& d) { d["constraints"][0]["entity_ids"] = json::array(); },
       "constraints[0]: entity_ids must not be empty"},
      {"entity_ids with an empty string",
       [](json& d) {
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
         d["constraints"][0]["type"] = "tangent";
       },
       "constraints[0]: confidence must be in [0, 1]"},
      {"display_name empty", [](json& d) { d["constraints"][1]["display_name"] = ""; },
       "constraints[1]: field 'display_name' must not be empty"},
      {"display_name null", [](json& d) { d["constraints"][0]["display_name"] = json(); },
       "constraints[0]: field 'display_name' must be a string"},
      {"display_name before the type",
       [](json& d) {
         d["constraints"][1]["display_name"] = 4;
         d["constraints"][1]["type"] = "Diameter";
       },
       "constraints[1]: field 'display_name' must be a string"},
      {"unknown type", [](json& d) { d["constraints"][0]["type"] = "tangent"; },
       "constraints[0]: unknown constraint type 'tangent'"},
      {"type before value",
       [](json& d) {
         d["constraints"][0]["type"] = "tangent";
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
         d["constraints"][0]["source_bbox"] = {0, 0, 1, -0.5};
       },
       "constraints[0].source_bbox: width and height must be non-negative"},
      {"negative position is fine",
       [](json& d) {
         d["constraints"][0]["source_bbox"] = {-3, -4, 0, 0};
       },
       "<accepted>"},
      {"duplicate constraint id", [](json& d) { d["constraints"][2]["id"] = "D1"; },
       "constraints: duplicate id 'D1'"},
      {"duplicate id before unknown entity",
       [](json& d) {
         d["constraints"][2]["id"] = "D1";
         d["constraints"][2]["entity_ids"] = {"X9"};
       },
       "constraints: duplicate id 'D1'"},
      {"unknown entity: the first one not found",
       [](json& d) {
         d["constraints"][0]["type"] = "parallel";
         d["constraints"][0]["entity_ids"] = {"L1", "X1", "X2"};
       },
       "D1: unknown entity id 'X1'"},
      {"a view id is not an entity id", [](json& d) { d["constraints"][0]["entity_ids"] = {"V1"}; },
       "D1: unknown entity id 'V1'"},
      {"an earlier constraint's unknown entity before a later parse fault",
       [](json& d) {
         d["constraints"][0]["entity_ids"] = {"X1"};
         d["constraints"][1]["confidence"] = 2;
       },
       "D1: unknown entity id 'X1'"},
      {"every parse fault before any consistency fault",
       [](json& d) {
         d["constraints"][0]["value"] = 11;
         d["constraints"][2]["confidence"] = 2;
       },
       "constraints[2]: confidence must be in [0, 1]"},
      {"repeated entity ids are allowed",
       [](json& d) {
         d["constraints"][0]["type"] = "coincident";
         d["constraints"][0]["entity_ids"] = {"L1", "L1"};
       },
       "<accepted>"},
      {"every constraint type",
       [](json& d) {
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

}  // namespace
}  // namespace ravo
