/*
 * Decodes image files into packed 32-bit pixels, writes such pixels back out through OCCT's
 * Image_AlienPixMap, and supplies the per-pixel arithmetic the raster steps share. loadRaster
 * first runs checkDeclaredRasterSize, which reads only the PNG header, so an oversized declaration
 * is refused before decoding. It then turns each decoded colour's fractional channels into bytes
 * with toByte and packs them with packPixel. saveNormalizedPng views the pixel vector as BGRA
 * bytes and hands it to saveBgraImage. bilinearSample blends with lerpRgba along x and then along
 * y, and treats positions off the image as opaque white.
 */
#include "intake/raster/raster_image.h"

#include <Image_AlienPixMap.hxx>
#include <Quantity_ColorRGBA.hxx>
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "occt/occt_boundary.h"
#include "platform/files.h"

namespace ravo {
namespace {

// Returns the byte at bit offset shift: 0, 8, 16 and 24 give blue, green, red and alpha of a
// packed pixel.
std::uint8_t channel(std::uint32_t pixel, int shift) {
  return static_cast<std::uint8_t>((pixel >> shift) & 0xFFu);
}

// Clamp to [0, 1], scale to bytes, round half away from zero.
std::uint8_t toByte(double value) {
  const double clamped = std::clamp(value, 0.0, 1.0);
  // For example, 0.5 scales to 127.5 and rounds to 128, -0.2 clamps to 0, and 1.3 clamps to 255.
  return static_cast<std::uint8_t>(std::lround(clamped * 255.0));
}

// Most significant byte first, as PNG stores integers: the bytes 00 00 01 2C give 300. The caller
// must supply four readable bytes.
std::uint32_t readBigEndian32(const unsigned char* bytes) {
  return (static_cast<std::uint32_t>(bytes[0]) << 24) |
         (static_cast<std::uint32_t>(bytes[1]) << 16) |
         (static_cast<std::uint32_t>(bytes[2]) << 8) | static_cast<std::uint32_t>(bytes[3]);
}

}  // namespace

std::uint32_t packPixel(std::uint8_t blue, std::uint8_t green, std::uint8_t red,
                        std::uint8_t alpha) {
  // Blue goes in bits 0 to 7, green in 8 to 15, red in 16 to 23 and alpha in 24 to 31, so
  // packPixel(1, 2, 3, 4) is 0x04030201.
  return static_cast<std::uint32_t>(blue) | (static_cast<std::uint32_t>(green) << 8) |
         (static_cast<std::uint32_t>(red) << 16) | (static_cast<std::uint32_t>(alpha) << 24);
}

double channelLuminance(double red, double green, double blue, double alpha) {
  // Alpha is clamped so that a value outside [0, 1] cannot push the compositing outside
  // paper-to-ink.
  const double a = std::clamp(alpha, 0.0, 1.0);
  // Composites the channel over a white background: with a = 0 every channel becomes 1, so fully
  // transparent ink reads as paper at 255.
  const auto over_white = [a](double c) { return c * a + (1.0 - a); };
  // The weights sum to 1, so channels in [0, 1] give a result in [0, 255].
  return 255.0 *
         (0.2126 * over_white(red) + 0.7152 * over_white(green) + 0.0722 * over_white(blue));
}

double pixelLuminance(std::uint32_t pixel) {
  const std::uint8_t alpha = channel(pixel, 24);
  if (alpha == 255) {
    // Opaque ink is measured on the bytes themselves, without a round trip
    // through fractions.
    return 0.2126 * channel(pixel, 16) + 0.7152 * channel(pixel, 8) + 0.0722 * channel(pixel, 0);
  }
  // Black at alpha 128 gives a = 0.502, and each channel over white becomes 0.498, so the
  // luminance is about 127.
  return channelLuminance(channel(pixel, 16) / 255.0, channel(pixel, 8) / 255.0,
                          channel(pixel, 0) / 255.0, alpha / 255.0);
}

void checkDeclaredRasterSize(const std::filesystem::path& path) {
  static constexpr std::array<unsigned char, 8> kSignature = {0x89, 'P',  'N',  'G',
                                                              '\r', '\n', 0x1A, '\n'};
  // Signature, IHDR length and type, then width and height, big-endian.
  std::array<unsigned char, 24> head{};
  // Counts the header bytes read so far. A file shorter than 24 bytes leaves it below head.size(),
  // which the later check treats as not a PNG.
  std::size_t got = 0;
  try {
    platform::InputFile in(path);
    // readSome may return fewer bytes than asked for, so reading repeats until the header is full
    // or a read returns zero.
    while (got < head.size()) {
      const std::size_t more =
          in.readSome(reinterpret_cast<char*>(head.data()) + got, head.size() - got);
      if (more == 0) break;
      got += more;
    }
  } catch (const platform::FileError&) {
    // The decoder names a file it cannot read.
    return;
  }
  // Layout: 8 signature bytes, a 4-byte chunk length at 8, the chunk type at 12, width at 16 and
  // height at 20. Any mismatch returns quietly and leaves the error report to the decoder.
  if (got != head.size() || !std::equal(kSignature.begin(), kSignature.end(), head.begin()) ||
      std::memcmp(head.data() + 12, "IHDR", 4) != 0) {
    return;
  }
  // Widening to 64 bits keeps the product of two 32-bit sides from overflowing, since (2^32 - 1)^2
  // is below 2^64.
  const std::uint64_t width = readBigEndian32(head.data() + 16);
  const std::uint64_t height = readBigEndian32(head.data() + 20);
  // A declaration of exactly kMaxRasterPixels passes: 20000 x 10000 is allowed, and 20000 x 10001
  // throws.
  if (width * height > kMaxRasterPixels) {
    throw std::invalid_argument("Raster input declares " + std::to_string(width) + " x " +
                                std::to_string(height) + " pixels, more than the " +
                                std::to_string(kMaxRasterPixels) +
                                " pixel limit: " + path.string());
  }
}

RgbaImage loadRaster(const std::filesystem::path& path) {
  const std::string narrow = path.string();
  // Runs outside and before the decoder, so an oversized declaration fails without any decoding
  // work.
  checkDeclaredRasterSize(path);
  return guardOcct([&]() {
    Image_AlienPixMap pixmap;
    if (!pixmap.Load(TCollection_AsciiString(narrow.c_str()))) {
      throw std::invalid_argument("Cannot load raster input: " + narrow);
    }
    const std::size_t size_x = pixmap.SizeX();
    const std::size_t size_y = pixmap.SizeY();
    // Each side must fit in int32 because it is stored in RgbaImage's int32 fields and used as the
    // int loop bound below. A zero side is refused as well.
    constexpr std::size_t kMaxSide = std::numeric_limits<std::int32_t>::max();
    if (size_x == 0 || size_y == 0 || size_x > kMaxSide || size_y > kMaxSide) {
      throw std::invalid_argument("Raster input dimensions are invalid: " + narrow);
    }
    RgbaImage image;
    image.width = static_cast<std::int32_t>(size_x);
    image.height = static_cast<std::int32_t>(size_y);
    // Row-major: pixel (x, y) sits at index y * width + x.
    image.pixels.resize(size_x * size_y);
    for (std::int32_t y = 0; y < image.height; ++y) {
      for (std::int32_t x = 0; x < image.width; ++x) {
        const Quantity_ColorRGBA color = pixmap.PixelColor(x, y, false);
        const Quantity_Color& rgb = color.GetRGB();
        image.pixels[static_cast<std::size_t>(y) * size_x + static_cast<std::size_t>(x)] =
            packPixel(toByte(rgb.Blue()), toByte(rgb.Green()), toByte(rgb.Red()),
                      toByte(color.Alpha()));
      }
    }
    return image;
  });
}

void saveBgraImage(const BgraRows& rows, const std::filesystem::path& path, std::string_view what) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    // The error_code overload reports failure without throwing. Directories that already exist are
    // not an error.
    std::filesystem::create_directories(parent, error);
    if (error) {
      throw std::runtime_error("Cannot create " + std::string(what) +
                               " directory: " + error.message());
    }
  }
  const std::string narrow = path.string();
  guardOcct([&]() {
    Image_AlienPixMap pixmap;
    // InitTrash allocates without clearing the buffer. Every row is overwritten below, so no stale
    // bytes reach the file.
    if (!pixmap.InitTrash(Image_Format_BGRA, static_cast<Standard_Size>(rows.width),
                          static_cast<Standard_Size>(rows.height))) {
      throw std::runtime_error("OCCT could not allocate the " + std::string(what));
    }
    // Makes row 0 the top row, matching the top-first order of BgraRows.
    pixmap.SetTopDown(true);
    // Only 4 * width bytes per row are copied. The source stride may be larger, which is why the
    // copy goes row by row and not as one block.
    const std::size_t row_bytes = 4 * static_cast<std::size_t>(rows.width);
    for (std::int32_t y = 0; y < rows.height; ++y) {
      std::memcpy(pixmap.ChangeRow(static_cast<Standard_Size>(y)),
                  rows.data + static_cast<std::size_t>(y) * rows.stride, row_bytes);
    }
    if (!pixmap.Save(TCollection_AsciiString(narrow.c_str()))) {
      throw std::runtime_error("OCCT could not save " + std::string(what) + ": " + narrow);
    }
  });
}

void saveNormalizedPng(const RgbaImage& image, const std::filesystem::path& path) {
  // A packed pixel is blue in its lowest byte, so on a little-endian machine
  // the pixel array already is the byte layout the writer takes.
  static_assert(std::endian::native == std::endian::little);
  // The stride equals the row width because the pixel vector has no padding between rows.
  const BgraRows rows{reinterpret_cast<const std::uint8_t*>(image.pixels.data()), image.width,
                      image.height, 4 * static_cast<std::size_t>(image.width)};
  saveBgraImage(rows, path, "deskew output");
}

// t = 0 gives a and t = 1 gives b. All four channels are blended independently, alpha included.
// For example, channels 0 and 255 at t = 0.5 blend to 127.5 and round to 128.
std::uint32_t lerpRgba(std::uint32_t a, std::uint32_t b, double t) {
  std::uint32_t result = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const double blended = channel(a, shift) * (1.0 - t) + channel(b, shift) * t;
    // The clamp keeps a t outside [0, 1] from producing values outside one byte.
    const long rounded = std::clamp(std::lround(blended), 0L, 255L);
    result |= static_cast<std::uint32_t>(rounded) << shift;
  }
  return result;
}

std::uint32_t bilinearSample(const RgbaImage& image, double x, double y) {
  if (x < 0.0 || y < 0.0 || x > image.width - 1 || y > image.height - 1) {
    // 0xFFFFFFFF is 255 in every channel, which is opaque white paper.
    return 0xFFFFFFFFu;
  }
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  // Clamping lets x = width - 1 exactly use its own column twice with fx = 0, instead of reading
  // past the row.
  const int x1 = std::min(image.width - 1, x0 + 1);
  const int y1 = std::min(image.height - 1, y0 + 1);
  const double fx = x - x0;
  const double fy = y - y0;
  const auto at = [&image](int px, int py) {
    return image.pixels[static_cast<std::size_t>(py) * image.width + px];
  };
  // For example, x = 2.25 takes 0.75 of column 2 and 0.25 of column 3. The two row results are
  // then blended by fy.
  const std::uint32_t top = lerpRgba(at(x0, y0), at(x1, y0), fx);
  const std::uint32_t bottom = lerpRgba(at(x0, y1), at(x1, y1), fx);
  return lerpRgba(top, bottom, fy);
}

}  // namespace ravo
