#pragma once
// The four drawing grammars that turn proven readings (in annotation-slot
// order) into a DimensionGraph: rectangle plate, bracket, stepped outline and
// circular flange. Pure functions; every failed check throws
// std::invalid_argument carrying exactly its message.

#include <string>
#include <string_view>
#include <vector>

#include "graph/dimension_graph.h"
#include "intake/raster/raster_extraction.h"
#include "intake/reader/agent_reader_response.h"

namespace ravo {

// Each grammar sets every reading's constraint_id to the id of the constraint
// made from it ("bound_<i+1>" for reading i).
DimensionGraph bindRectangleProfile(const RasterExtraction& extraction,
                                    std::vector<DimensionReading>& readings);
DimensionGraph bindBracketProfile(const RasterExtraction& extraction,
                                  std::vector<DimensionReading>& readings);
DimensionGraph bindSteppedProfile(const RasterExtraction& extraction,
                                  std::vector<DimensionReading>& readings);
DimensionGraph bindCircularProfile(const RasterExtraction& extraction,
                                   std::vector<DimensionReading>& readings);

// Shared checks and builders.
double readingValue(const std::vector<DimensionReading>& readings, std::size_t index);
void requireTrue(bool condition, std::string_view message);
// |a - b| <= 1e-6.
void requireClose(double a, double b, std::string_view message);
// Both finite, expected > 0 and |measured - expected| <= expected * tolerance.
void requireRelativeMatch(double measured, double expected, double tolerance,
                          std::string_view message);
void checkProfileAspect(const RasterExtraction& extraction, double width, double height);
// The box centre relative to the region's lower left corner, y turned upward,
// scaled to millimetres and rounded to whole millimetres.
Point2 boxCentreToMillimetres(const SourceBox& box, const SourceBox& region, double width,
                              double height);
GraphEntity makeLineEntity(std::string id, std::string view_id, Point2 start, Point2 end);
GraphEntity makeCircleEntity(std::string id, std::string view_id, Point2 center, double radius);
// Appends <prefix>_bottom, _right, _top, _left (counter-clockwise from the
// origin at height y0) and returns their ids in that order.
std::vector<std::string> addRectangleEdges(DimensionGraph& graph, std::string_view prefix,
                                           std::string_view view_id, double width, double height,
                                           double y0);
void addBoundConstraint(DimensionGraph& graph, std::vector<DimensionReading>& readings,
                        std::size_t index, ConstraintType type, std::string entity_id);

}  // namespace ravo
