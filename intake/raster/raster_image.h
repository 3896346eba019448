#pragma once
// The decoded drawing raster and the pixel arithmetic every raster step shares.
// Plain values and pure functions; safe to use from several threads at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace ravo {

// Row-major, row 0 at the top. Each pixel holds the bytes blue, green, red,
// alpha in memory order: B + 256 G + 65536 R + 16777216 A. width and height
// are at least 1 and pixels.size() == width * height.
struct RgbaImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t> pixels;
};

// The largest pixel count a raster may declare before it is decoded.
inline constexpr std::uint64_t kMaxRasterPixels = 200000000;

// Brightness 0.2126 R + 0.7152 G + 0.0722 B on byte values, after the pixel is
// composited over white by its alpha, so transparent paper never reads as ink.
// Every dark-ink test compares this value, strictly below, with its bound.
double pixelLuminance(std::uint32_t pixel);

// Same test on channels in [0, 1] as an image library reports them.
double channelLuminance(double red, double green, double blue, double alpha);

std::uint32_t packPixel(std::uint8_t blue, std::uint8_t green, std::uint8_t red,
                        std::uint8_t alpha);

// Refuses a PNG whose header declares more than kMaxRasterPixels with
// std::invalid_argument naming the size; reads only the first bytes of the
// file. Files that are missing, short or not PNG pass (the decoder reports them).
void checkDeclaredRasterSize(const std::filesystem::path& path);

// Decodes an image file; throws std::invalid_argument for unreadable files,
// invalid sizes and over-large declared sizes.
RgbaImage loadRaster(const std::filesystem::path& path);

// Rows of blue, green, red, alpha bytes, `stride` bytes apart, the top row
// first; borrowed from whoever owns the pixels.
struct BgraRows {
  const std::uint8_t* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t stride = 0;
};

// Writes the rows as an image file through OCCT (the type follows from the
// extension), creating missing parent directories. `what` names the output in
// the messages: "Cannot create <what> directory: <system message>", "OCCT
// could not allocate the <what>", "OCCT could not save <what>: <path>".
void saveBgraImage(const BgraRows& rows, const std::filesystem::path& path, std::string_view what);

// saveBgraImage of the whole image as the "deskew output".
void saveNormalizedPng(const RgbaImage& image, const std::filesystem::path& path);

// Per-channel blend, each channel rounded half away from zero and clamped.
std::uint32_t lerpRgba(std::uint32_t a, std::uint32_t b, double t);

// Bilinear interpolation; positions outside [0, width-1] x [0, height-1] are
// opaque white.
std::uint32_t bilinearSample(const RgbaImage& image, double x, double y);

}  // namespace ravo
