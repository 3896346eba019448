#pragma once
// The traffic report of a finished job: one provenance signal per dimension
// of its graph ("green" when proven from the drawing, "yellow" when a human
// must review it). Pure functions over their arguments; no lock needed.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "completion/completion_record.h"
#include "graph/dimension_graph.h"

namespace ravo {

// The "ravo-local-traffic-v1" object, keys in their on-disk order. A client
// graph (from_graph) earns green for a confidence of at least 0.8; a graph
// bound from reader-provider readings is yellow throughout.
nlohmann::ordered_json buildTrafficReport(std::string_view drawing_id, const DimensionGraph& graph,
                                          bool from_graph);

// Marks the dimension an approved completion decided as yellow and not
// drawing-proven; records of any other status change nothing. Throws
// std::runtime_error for an unknown provenance, a record without target, or
// a target missing from the report.
void applyApprovedCompletionProvenance(nlohmann::ordered_json& traffic,
                                       const CompletionRecord& record);

// The first dimension whose "constraint_id" equals the id, or dimensions.end().
nlohmann::ordered_json::iterator findTrafficDimension(nlohmann::ordered_json& dimensions,
                                                      std::string_view constraint_id);

// The "constraint_id" of every dimension whose "signal" is "green", in
// report order: the dimensions proven from the drawing.
std::vector<std::string> greenConstraintIds(const nlohmann::ordered_json& traffic);

// "<directory>/<stem>_traffic.json", the stem being the graph file name
// without its last extension.
std::filesystem::path trafficReportPath(const std::filesystem::path& directory,
                                        const std::string& graph_filename);

}  // namespace ravo
