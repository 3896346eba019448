#pragma once
// The one strict reader of DimensionGraph JSON. Checks run in a fixed order
// and the first fault ends the read, so for an input with several faults the
// reported message is always the same one; callers (and the service's error
// codes) depend on these texts being exact.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "graph/dimension_graph.h"

namespace ravo {

// The largest magnitude of a coordinate, radius, angle or constraint value
// (a kilometre in millimetres); the reader refuses anything beyond it with
// "<context>: <field> must be within 1000000 in magnitude", checked right
// after the field's own finiteness. Far beyond it the solver's absolute
// tolerances and the modeller's Boolean operations stop working: a hole
// centre at 1e308 makes the cut run for ever. Source boxes are pixels of
// the drawing and are not limited.
inline constexpr double kMaxGraphMagnitude = 1000000.0;

// Reads every byte of the file, then parseDimensionGraph with the path as the
// name. Its own failures are std::runtime_error "Cannot open DimensionGraph
// file: <path>" (a missing file or a directory) and "Cannot read
// DimensionGraph file: <path>".
DimensionGraph readDimensionGraphFile(const std::filesystem::path& path);

// A graph file's bytes and the graph they hold.
struct DimensionGraphFile {
  std::string text;
  DimensionGraph graph;
};

// readDimensionGraphFile, also keeping the bytes it read; the same failures.
DimensionGraphFile readDimensionGraphFileWithText(const std::filesystem::path& path);

// Parses the whole text as one JSON value (no comments; see parseJsonText)
// and validates it. Every failure becomes std::runtime_error "DimensionGraph
// '<name>' is invalid: " followed by the underlying message.
DimensionGraph parseDimensionGraph(std::string_view text, std::string_view name);

// Validates a parsed document; failures are std::invalid_argument
// "<context>: <message>".
DimensionGraph dimensionGraphFromJson(const nlohmann::json& document);

// True when another constraint dimensions the same single entity with a
// compatible kind (distance with distance; diameter or radius with either)
// and a value, diameters halved, more than 1e-9 away. Such pairs are left for
// the constraint analysis to report instead of failing the read.
bool hasConflictingConstraint(const std::vector<GraphConstraint>& constraints,
                              const GraphConstraint& constraint);

// The agreement of a one-entity distance, diameter or radius with the
// geometry it names (tolerance 1e-9 absolute, inclusive). The constraint's
// entity ids must already be known to name entities of the graph.
void checkConstraintConsistency(const DimensionGraph& graph, const GraphConstraint& constraint);

}  // namespace ravo
