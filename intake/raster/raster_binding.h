#pragma once
// Binds the readings of one reader response to a PNG drawing: normalizes the
// drawing, proves every reading against the normalized raster, fits the
// readings into the grammar of the extracted profile and returns the graph as
// re-read through the graph reader. Runs on the caller's thread, keeps no
// state; only normalization failures are thrown, every later refusal comes
// back as a text in `errors`.

#include <Image_PixMap.hxx>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "graph/dimension_graph.h"
#include "intake/raster/raster_extraction.h"
#include "intake/raster/raster_normalization.h"
#include "intake/reader/agent_reader_response.h"

namespace ravo {

struct RasterBindingResult {
  // With the caller's overrides applied.
  RasterNormalization normalization;
  // Present only on success: the graph as re-read from its canonical text.
  std::optional<DimensionGraph> graph;
  // A copy of the input response; on success its readings are the proven
  // ones in slot order with their constraint ids and dimension_graph is a
  // copy of graph. Its errors are the reader's followed by `errors`.
  AgentReaderResponse response;
  // Why no graph was produced; empty on success.
  std::vector<std::string> errors;
};

RasterBindingResult bindRasterReadings(const std::filesystem::path& source, double declared_dpi,
                                       const std::filesystem::path& normalized_png,
                                       const AgentReaderResponse& response);

// For drawings whose values came from elsewhere (native PDF text): the marker
// result and the annotation slots replace the extracted ones, and reader
// errors end the binding. The slots are boxes of the source image, like the
// readings' boxes, and are brought into the normalized frame by the same
// deskew rotation.
RasterBindingResult bindRasterReadingsWithOverrides(const std::filesystem::path& source,
                                                    double declared_dpi,
                                                    const std::filesystem::path& normalized_png,
                                                    const AgentReaderResponse& response,
                                                    bool marker_verified,
                                                    std::vector<SourceBox> annotation_slots);

// The driver behind both; the slot override applies only with a marker override.
RasterBindingResult bindRasterProfile(const std::filesystem::path& source, double declared_dpi,
                                      const std::filesystem::path& normalized_png,
                                      const AgentReaderResponse& response,
                                      std::optional<bool> marker_override,
                                      std::vector<SourceBox> slot_override,
                                      bool carry_reader_errors);

// The readings in annotation-slot order; throws std::invalid_argument with
// the first failed check's text.
std::vector<DimensionReading> validateConstructionReadings(
    const AgentReaderResponse& response, const RasterNormalization& normalization);

// At least two pixels of the box darker than 140 (after compositing over white).
bool boxCoversDarkText(const Image_PixMap& raster, const SourceBox& box);

// The extraction's circles, lowest on the drawing first, then left to right.
std::vector<SourceBox> sortedCircleBoxes(const RasterExtraction& extraction);

}  // namespace ravo
