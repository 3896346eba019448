/*
 * Turns a raster drawing file into a RasterNormalization. It checks the declared DPI, decodes the
 * file, estimates the skew, rotates when the estimate is large enough, extracts entities from the
 * working image and writes that image to the normalized PNG path. estimateSkewDegrees and
 * rotateRaster both measure positions about the same centre, ((width - 1) / 2, (height - 1) / 2).
 * The estimated angle therefore undoes the slant when it is passed on to the rotation. Timing
 * starts after the DPI validity check and covers decoding and writing.
 */
#include "intake/raster/raster_normalization.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace ravo {
namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Whole nanoseconds divided by one million keep the sub-millisecond fraction: 1500000 ns reports
  // 1.5.
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
         1000000.0;
}

struct SamplePoint {
  double x = 0.0;
  double y = 0.0;
};

}  // namespace

double estimateSkewDegrees(const RgbaImage& image) {
  const double area = static_cast<double>(image.width) * static_cast<double>(image.height);
  // Subsamples large images to a grid of roughly 120000 points. For example, 2480 x 3508 gives an
  // area of 8699840, and sqrt(72.5) is about 8.51, so the step is 9. Small images use a step of 1.
  const int step = std::max(static_cast<int>(std::ceil(std::sqrt(area / 120000.0))), 1);
  // Margins of 1% per side, at least 2 pixels, keep border ink out of the vote.
  const int mx = std::max(image.width / 100, 2);
  const int my = std::max(image.height / 100, 2);
  const double cx = (image.width - 1) * 0.5;
  const double cy = (image.height - 1) * 0.5;
  std::vector<SamplePoint> samples;
  for (int y = my; y < image.height - my; y += step) {
    for (int x = mx; x < image.width - mx; x += step) {
      if (pixelLuminance(image.pixels[static_cast<std::size_t>(y) * image.width + x]) < 190.0) {
        samples.push_back({x - cx, y - cy});
      }
    }
  }
  // With fewer than 200 dark samples the search would be noise, so no skew is reported.
  if (samples.size() < 200) {
    return 0.0;
  }
  // The 32-bin offset on each side leaves room for rows that rotation projects slightly above or
  // below the image. Projections beyond that are dropped.
  const long bins = static_cast<long>(image.height) + 64;
  std::vector<std::uint64_t> histogram(static_cast<std::size_t>(bins));
  double best_angle = 0.0;
  std::uint64_t best_score = 0;
  for (int i = 0; i <= 100; ++i) {
    // The angle is computed from i rather than accumulated, giving 101 angles from -5.0 to +5.0
    // without summed rounding drift.
    const double angle = i * 0.1 - 5.0;
    const double theta = angle * std::numbers::pi / 180.0;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    std::fill(histogram.begin(), histogram.end(), 0);
    for (const SamplePoint& p : samples) {
      // c * y - s * x is the sample's vertical position after rotating by theta, moved back to a
      // row index and then offset by 32.
      const long bin = std::lround(c * p.y - s * p.x + cy) + 32;
      if (bin >= 0 && bin < bins) {
        ++histogram[static_cast<std::size_t>(bin)];
      }
    }
    std::uint64_t score = 0;
    for (const std::uint64_t count : histogram) {
      // Squared counts reward concentration. For example, 100 samples in one bin score 10000,
      // while the same samples spread as 10 over 10 bins score 1000, so the angle that lines ink
      // up along rows wins.
      score += count * count;
    }
    // The comparison is strict, so a tie keeps the earlier, more negative angle.
    if (score > best_score) {
      best_score = score;
      best_angle = angle;
    }
  }
  return best_angle;
}

RgbaImage rotateRaster(const RgbaImage& image, double degrees) {
  RgbaImage rotated;
  rotated.width = image.width;
  rotated.height = image.height;
  rotated.pixels.resize(image.pixels.size());
  const double cx = (image.width - 1) * 0.5;
  const double cy = (image.height - 1) * 0.5;
  const double theta = degrees * std::numbers::pi / 180.0;
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const double dx = x - cx;
      const double dy = y - cy;
      // Each output pixel is mapped back into the source and sampled there, so the output has no
      // holes. Sources off the image come back white.
      rotated.pixels[static_cast<std::size_t>(y) * image.width + x] =
          bilinearSample(image, dx * c - dy * s + cx, dx * s + dy * c + cy);
    }
  }
  return rotated;
}

RasterNormalization normalizeRasterInput(const std::filesystem::path& source, double declared_dpi,
                                         const std::filesystem::path& normalized_png) {
  // !(dpi > 0) also rejects NaN, and isfinite rejects infinities.
  if (!std::isfinite(declared_dpi) || !(declared_dpi > 0.0)) {
    throw std::invalid_argument("Raster input requires a finite positive declared DPI");
  }
  const auto start = std::chrono::steady_clock::now();
  RasterNormalization result;
  result.declared_dpi = declared_dpi;
  // A refusal is returned before decoding, so no normalized PNG is written.
  if (declared_dpi < 144.0) {
    result.accepted = false;
    result.rejection_code = kRasterRejectedBelowDpiFloor;
    result.message = "declared DPI is below the 144 DPI input floor";
    result.extraction = rejectedExtraction("entity extraction skipped for rejected raster");
    result.elapsed_ms = millisecondsSince(start);
    return result;
  }
  const RgbaImage loaded = loadRaster(source);
  const double skew = estimateSkewDegrees(loaded);
  const bool rotate = skew != 0.0 && std::fabs(skew) >= 0.1;
  // Without rotation the working image is a copy of the decoded one.
  const RgbaImage working = rotate ? rotateRaster(loaded, skew) : loaded;
  // Extraction runs on the deskewed image, so axes, circles and slots are in the normalized frame
  // that is saved.
  result.extraction = extractRasterEntities(working);
  saveNormalizedPng(working, normalized_png);
  result.accepted = true;
  result.message = "raster accepted and normalized";
  result.normalized_png = normalized_png;
  result.width = working.width;
  result.height = working.height;
  // Records the estimate even when it was too small to apply, while deskew_deg stays 0 in that
  // case.
  result.estimated_rotation_deg = -skew;
  result.deskew_deg = rotate ? skew : 0.0;
  result.elapsed_ms = millisecondsSince(start);
  return result;
}

}  // namespace ravo
