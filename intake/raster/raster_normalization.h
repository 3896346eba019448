#pragma once
// First step of every PNG drawing bound from reader readings: DPI floor,
// decoding, skew estimate and correction, entity extraction, normalized PNG.
// Keeps no state; drawings may be normalized on several threads at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "intake/raster/raster_extraction.h"
#include "intake/raster/raster_image.h"

namespace ravo {

// The one refusal code: the declared resolution is below the floor.
inline constexpr std::uint32_t kRasterRejectedBelowDpiFloor = 0;

struct RasterNormalization {
  bool accepted = false;
  std::optional<std::uint32_t> rejection_code;
  std::string message;
  std::filesystem::path normalized_png;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double declared_dpi = 0.0;
  double estimated_rotation_deg = 0.0;
  // The angle the image was rotated by (0 when not rotated); reader boxes are
  // rotated by it into the normalized frame.
  double deskew_deg = 0.0;
  double elapsed_ms = 0.0;
  RasterExtraction extraction;
};

// Throws std::invalid_argument for a DPI that is not finite and positive and
// for undecodable input, std::runtime_error when the output cannot be
// written. A DPI below 144 is a refused result, not an exception.
RasterNormalization normalizeRasterInput(const std::filesystem::path& source, double declared_dpi,
                                         const std::filesystem::path& normalized_png);

// Projection-profile skew search over -5..+5 degrees in 0.1 steps.
double estimateSkewDegrees(const RgbaImage& image);

// Rotates about the image centre by the given angle, keeping the size;
// positions that fall outside the source become opaque white.
RgbaImage rotateRaster(const RgbaImage& image, double degrees);

}  // namespace ravo
