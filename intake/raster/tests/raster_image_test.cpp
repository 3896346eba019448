/*
 * Tests the raster load and save helpers and the pixel arithmetic they rest on. PNG round trips
 * must keep every pixel, the row order and partial alpha. Failed loads and saves throw with a
 * fixed text, and a load failure prints nothing. A declared size above 200000000 pixels is refused
 * from the header, before any decoding. Luminance, channel lerp and bilinear sampling must give
 * exact values. Tests that touch files work in their own TempDir, and the load-failure tests call
 * initializeOcct first, as the programs do.
 */
#include "intake/raster/raster_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "occt/occt_boundary.h"
#include "tests/fixtures/raster/raster_canvas.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::RasterCanvas;

// A PNG signature and an IHDR chunk that declares the given size, with no
// image data behind it.
void writeDeclaredPng(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8);
  // put32 appends a value most significant byte first, so 13 becomes the bytes 00 00 00 0D, the
  // big-endian layout PNG chunk fields use.
  const auto put32 = [&bytes](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<char>(value >> shift & 0xFFu));
    }
  };
  put32(13);
  bytes += "IHDR";
  put32(width);
  put32(height);
  // The rest of the IHDR fields stay the same in every case; only the width and height vary.
  bytes += std::string("\x08\x06\x00\x00\x00", 5);
  put32(0);  // CRC: never reached, the size is refused first
  test_support::writeFileBytes(path, bytes);
}

TEST(RasterImage, PngRoundTripKeepsEveryPixelAndTheTopRowFirst) {
  const test_support::TempDir scratch;
  const fs::path& dir = scratch.path();
  RasterCanvas canvas(7, 5);
  // packPixel takes blue, green, red, alpha, as the luminance weights in
  // LuminanceCompositesOverWhite confirm, so 0, 0, 255, 255 is opaque red.
  canvas.setPixel(0, 0, packPixel(0, 0, 255, 255));  // red, top left
  canvas.setPixel(6, 4, packPixel(255, 0, 0, 255));  // blue, bottom right
  canvas.setPixel(3, 1, packPixel(12, 34, 56, 255));
  canvas.writePng(dir / "in.png");
  const RgbaImage loaded = loadRaster(dir / "in.png");
  ASSERT_EQ(loaded.width, 7);
  ASSERT_EQ(loaded.height, 5);
  // Comparing the whole pixel vector checks values and row order at once; with the rows reversed,
  // the distinct corner pixels would land in other places.
  EXPECT_EQ(loaded.pixels, canvas.image().pixels);

  // Neither a nor b exists yet, so the save must create the parent directories.
  saveNormalizedPng(loaded, dir / "a" / "b" / "out.png");
  EXPECT_EQ(loadRaster(dir / "a" / "b" / "out.png").pixels, canvas.image().pixels);
}

TEST(RasterImage, SavedAlphaSurvivesTheRoundTrip) {
  const test_support::TempDir scratch;
  const fs::path& dir = scratch.path();
  // The transparent background and the alpha 128 pixel check that partial and zero alpha come back
  // exactly, not flattened to opaque.
  RasterCanvas canvas(4, 3, test_support::kTransparent);
  canvas.setPixel(1, 1, test_support::kBlack);
  canvas.setPixel(2, 2, packPixel(10, 20, 30, 128));
  saveNormalizedPng(canvas.image(), dir / "out.png");
  EXPECT_EQ(loadRaster(dir / "out.png").pixels, canvas.image().pixels);
}

// Both programs start with initializeOcct; from then on a failed load speaks
// only through its exception, never on standard output.
TEST(RasterImage, LoadFailuresNameThePathAndPrintNothing) {
  initializeOcct();
  const test_support::TempDir scratch;
  const fs::path& dir = scratch.path();
  // A missing file and a file that is not an image both give the same message, which names the
  // path.
  test_support::writeFileBytes(dir / "garbage.png", "not an image at all");
  for (const fs::path& path : {dir / "missing.png", dir / "garbage.png"}) {
    ::testing::internal::CaptureStdout();
    const std::string message =
        test_support::thrownMessage<std::invalid_argument>([&] { loadRaster(path); });
    // Captured for each path separately, so a print from either failure shows up on its own.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(message, "Cannot load raster input: " + path.string());
  }
}

TEST(RasterImage, DeclaredSizeAboveTheCapIsRefusedBeforeDecoding) {
  initializeOcct();
  const test_support::TempDir scratch;
  const fs::path& dir = scratch.path();
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    bool refused_for_size;
  };
  // 60000 x 60000 is 3600000000 and 20000 x 10001 is 200020000, both above the cap; 4294967295 x 2
  // does not fit in 32 bits and must still be refused; 20000 x 10000 is exactly 200000000 and is
  // allowed.
  for (const Case& c : {Case{60000, 60000, true}, Case{20000, 10001, true},
                        Case{4294967295u, 2, true}, Case{20000, 10000, false}}) {
    // Two cases share width 20000 and so share a file name; each case rewrites the file before it
    // loads it.
    const fs::path path = dir / ("declared_" + std::to_string(c.width) + ".png");
    writeDeclaredPng(path, c.width, c.height);
    const std::string message =
        test_support::thrownMessage<std::invalid_argument>([&] { loadRaster(path); });
    if (c.refused_for_size) {
      // The refusal text repeats the declared width and height and the path, so each case builds
      // its own expected text.
      EXPECT_EQ(message, "Raster input declares " + std::to_string(c.width) + " x " +
                             std::to_string(c.height) +
                             " pixels, more than the 200000000 pixel limit: " + path.string());
    } else {
      // At the cap the decoder runs and finds no image data.
      EXPECT_EQ(message, "Cannot load raster input: " + path.string());
    }
  }
}

TEST(RasterImage, OutputDirectoryThatIsAFileFails) {
  const test_support::TempDir scratch;
  const fs::path& dir = scratch.path();
  // blocker is a plain file, so creating blocker/sub fails with not_a_directory.
  test_support::writeFileBytes(dir / "blocker", "x");
  RasterCanvas canvas(2, 2);
  const std::string message = test_support::thrownMessage<std::runtime_error>(
      [&] { saveNormalizedPng(canvas.image(), dir / "blocker" / "sub" / "out.png"); });
  // This message carries the operating system's error text, not the path.
  EXPECT_EQ(message, "Cannot create deskew output directory: " +
                         std::make_error_code(std::errc::not_a_directory).message());
}

TEST(RasterImage, UnwritableOutputFails) {
  const test_support::TempDir scratch;
  const fs::path& dir = scratch.path();
  // A directory named taken.png lets the parent exist while writing the file itself fails; this
  // message names the path.
  fs::create_directories(dir / "taken.png");
  RasterCanvas canvas(2, 2);
  EXPECT_EQ(test_support::thrownMessage<std::runtime_error>(
                [&] { saveNormalizedPng(canvas.image(), dir / "taken.png"); }),
            "OCCT could not save deskew output: " + (dir / "taken.png").string());
}

TEST(RasterImage, LuminanceCompositesOverWhite) {
  struct Case {
    std::uint32_t pixel;
    double luminance;
  };
  // Luminance is taken after compositing over white. Black at alpha 51 has coverage 51 / 255 =
  // 0.2, so it gives 255 x 0.8 = 204, and full transparency gives 255 whatever its colour bytes.
  for (const Case& c :
       {Case{test_support::kBlack, 0.0}, Case{test_support::kWhite, 255.0},
        Case{test_support::kTransparent, 255.0}, Case{packPixel(0, 0, 0, 51), 204.0},
        Case{packPixel(0, 0, 255, 255), 0.2126 * 255},
        Case{packPixel(0, 255, 0, 255), 0.7152 * 255},
        Case{packPixel(255, 0, 0, 255), 0.0722 * 255}}) {
    EXPECT_NEAR(pixelLuminance(c.pixel), c.luminance, 1e-9) << std::hex << c.pixel;
  }
}

TEST(RasterImage, LerpRoundsEachChannelHalfAwayFromZero) {
  struct Case {
    std::uint32_t a;
    std::uint32_t b;
    double t;
    std::uint32_t expected;
  };
  // In the first case each channel is halfway: 255 / 2 = 127.5 gives 128, 1 / 2 = 0.5 gives 1, 3 /
  // 2 = 1.5 gives 2, and 100 / 2 gives 50. In the last case t = 0.25 gives 25, 75 and 150.
  for (const Case& c :
       {Case{packPixel(0, 0, 0, 0), packPixel(255, 1, 3, 100), 0.5, packPixel(128, 1, 2, 50)},
        Case{packPixel(10, 20, 30, 40), packPixel(20, 40, 60, 80), 0.0, packPixel(10, 20, 30, 40)},
        Case{packPixel(10, 20, 30, 40), packPixel(20, 40, 60, 80), 1.0, packPixel(20, 40, 60, 80)},
        Case{packPixel(0, 100, 200, 255), packPixel(100, 0, 0, 255), 0.25,
             packPixel(25, 75, 150, 255)}}) {
    EXPECT_EQ(lerpRgba(c.a, c.b, c.t), c.expected) << c.t;
  }
}

TEST(RasterImage, BilinearSampleInsideOnTheEdgeAndOutside) {
  // Grey levels: 0 at the top left, 100 at the top right, 200 at the bottom left and 255 at the
  // bottom right.
  RasterCanvas canvas(2, 2, test_support::kBlack);
  canvas.setPixel(1, 0, packPixel(100, 100, 100, 255));
  canvas.setPixel(0, 1, packPixel(200, 200, 200, 255));
  canvas.setPixel(1, 1, packPixel(255, 255, 255, 255));
  const RgbaImage& image = canvas.image();
  struct Case {
    double x;
    double y;
    std::uint32_t expected;
  };
  // Coordinates from 0 to width - 1 and 0 to height - 1 inclusive are sampled. Anything outside,
  // even by 0.01, gives opaque white, 0xFFFFFFFF.
  for (const Case& c :
       {Case{0.0, 0.0, test_support::kBlack},
        Case{1.0, 1.0, packPixel(255, 255, 255, 255)},  // last column and row
        Case{0.5, 0.0, packPixel(50, 50, 50, 255)},
        // top 50, bottom 228 (227.5 rounded up), then 139
        Case{0.5, 0.5, packPixel(139, 139, 139, 255)}, Case{-0.01, 0.0, 0xFFFFFFFFu},
        Case{0.0, 1.01, 0xFFFFFFFFu}, Case{1.5, 0.5, 0xFFFFFFFFu}}) {
    EXPECT_EQ(bilinearSample(image, c.x, c.y), c.expected) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace ravo
