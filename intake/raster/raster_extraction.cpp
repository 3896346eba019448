/*
 * Extracts drawing entities from an RGBA raster using fixed fractions of the page. The drawing
 * area (8 to 72 percent of width, 12 to 82 percent of height) supplies dark components, circles
 * and heavy row and column axes; the dimension column to its right supplies annotation slots. A
 * bitmap template tested at a fixed spot checks the millimetre marker on 640 x 420 images only.
 * extractRasterEntities combines these: equal axis counts from 2 to 4 choose a rectangle, bracket
 * or stepped outline, otherwise any circle gives a circular profile, otherwise only a message is
 * set. Each mask is built for one area and consumed by the flood fill.
 */
#include "intake/raster/raster_extraction.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <deque>
#include <utility>

namespace ravo {
namespace {

// Inclusive lower, exclusive upper bounds in image pixels.
struct Area {
  // Width and height clamp to zero when an upper bound lies below its lower one.
  int x0 = 0;
  int x1 = 0;
  int y0 = 0;
  int y1 = 0;
  int width() const { return std::max(0, x1 - x0); }
  int height() const { return std::max(0, y1 - y0); }
};

// Rounds half away from zero: 0.08 * 640 = 51.2 gives 51, 0.72 * 640 = 460.8 gives 461.
int fractionOf(double fraction, int size) { return static_cast<int>(std::lround(fraction * size)); }

// On 640 x 420 this is x 51..461 and y 50..344.
Area drawingArea(const RgbaImage& image) {
  return {fractionOf(0.08, image.width), fractionOf(0.72, image.width),
          fractionOf(0.12, image.height), fractionOf(0.82, image.height)};
}

// On 640 x 420 this is x 461..602 and y 50..315; it starts where drawingArea ends, so the two do
// not overlap.
Area dimensionColumn(const RgbaImage& image) {
  return {fractionOf(0.72, image.width), fractionOf(0.94, image.width),
          fractionOf(0.12, image.height), fractionOf(0.75, image.height)};
}

// One byte per pixel of the area: 1 where the luminance is below the bound.
std::vector<std::uint8_t> darkMask(const RgbaImage& image, const Area& area, double bound) {
  // Row-major in area-local coordinates; reading image rows needs the area inside the image, which
  // fractions no larger than 1 give.
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(area.width()) * area.height(), 0);
  for (int y = area.y0; y < area.y1; ++y) {
    const std::uint32_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
    std::uint8_t* out = mask.data() + static_cast<std::size_t>(y - area.y0) * area.width();
    for (int x = area.x0; x < area.x1; ++x) {
      out[x - area.x0] = pixelLuminance(row[x]) < bound ? 1 : 0;
    }
  }
  return mask;
}

// Breadth-first 8-connected components of the mask in scan order; consumes
// the mask.
std::vector<DarkComponent> floodComponents(std::vector<std::uint8_t>& mask, const Area& area) {
  // Diagonal neighbours are included, so a one-pixel diagonal stroke stays a single component.
  static constexpr std::array<std::pair<int, int>, 8> kNeighbours = {
      {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}}};
  const int w = area.width();
  const int h = area.height();
  std::vector<DarkComponent> components;
  std::deque<PixelPosition> queue;
  for (int ly = 0; ly < h; ++ly) {
    for (int lx = 0; lx < w; ++lx) {
      // Pixels are cleared when queued, so each is visited once, and components appear in the scan
      // order of their first pixel.
      std::uint8_t& seed = mask[static_cast<std::size_t>(ly) * w + lx];
      if (seed == 0) {
        continue;
      }
      seed = 0;
      DarkComponent component;
      // Components hold image coordinates; the mask is indexed locally, hence the area offsets
      // added and removed.
      component.min_x = component.max_x = lx + area.x0;
      component.min_y = component.max_y = ly + area.y0;
      queue.push_back({lx + area.x0, ly + area.y0});
      while (!queue.empty()) {
        const PixelPosition p = queue.front();
        queue.pop_front();
        component.pixels.push_back(p);
        component.min_x = std::min(component.min_x, p.x);
        component.max_x = std::max(component.max_x, p.x);
        component.min_y = std::min(component.min_y, p.y);
        component.max_y = std::max(component.max_y, p.y);
        for (const auto& [dx, dy] : kNeighbours) {
          const int nx = p.x + dx - area.x0;
          const int ny = p.y + dy - area.y0;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) {
            continue;
          }
          std::uint8_t& cell = mask[static_cast<std::size_t>(ny) * w + nx];
          if (cell != 0) {
            cell = 0;
            queue.push_back({nx + area.x0, ny + area.y0});
          }
        }
      }
      components.push_back(std::move(component));
    }
  }
  return components;
}

// The millimetre marker glyphs: 12 rows, bit i is template column i.
constexpr std::array<std::uint64_t, 12> kMarkerTemplate = {
    0x0000000000000000ull, 0x0000000600000000ull, 0x0000000984021208ull, 0x0000001084023208ull,
    0x4F13C08084025208ull, 0x8922400604025208ull, 0x8822001004029208ull, 0x8822001004031008ull,
    0x8822001084031108ull, 0x8822008F040210F0ull, 0x0000000000000000ull, 0x0000000000000000ull};

}  // namespace

// Max bounds are inclusive, hence the +1: a single pixel at (5, 7) gives {5, 7, 1, 1}.
SourceBox componentBox(const DarkComponent& component) {
  return {static_cast<double>(component.min_x), static_cast<double>(component.min_y),
          static_cast<double>(component.max_x - component.min_x + 1),
          static_cast<double>(component.max_y - component.min_y + 1)};
}

// Every field other than the message keeps its default.
RasterExtraction rejectedExtraction(std::string message) {
  RasterExtraction extraction;
  extraction.message = std::move(message);
  return extraction;
}

// Only pixels darker than 80 count, and components under 25 pixels are dropped, so the first
// component is the largest remaining one.
std::vector<DarkComponent> darkComponents(const RgbaImage& image) {
  const Area area = drawingArea(image);
  std::vector<std::uint8_t> mask = darkMask(image, area, 80.0);
  std::vector<DarkComponent> components = floodComponents(mask, area);
  std::erase_if(components, [](const DarkComponent& c) { return c.pixels.size() < 25; });
  // Stable, so equal counts keep their scan order.
  std::stable_sort(components.begin(), components.end(),
                   [](const DarkComponent& a, const DarkComponent& b) {
                     return a.pixels.size() > b.pixels.size();
                   });
  return components;
}

// Only 640 x 420 images are tested, since the template's placement is fixed in pixels.
bool verifyMillimeterMarker(const RgbaImage& image) {
  if (image.width != 640 || image.height != 420) {
    return false;
  }
  std::size_t total = 0;
  for (const std::uint64_t row : kMarkerTemplate) {
    total += static_cast<std::size_t>(std::popcount(row));
  }
  // At least 85 percent of the template's set bits must land on ink; a template with 100 set bits
  // would need 85.
  const std::size_t needed = static_cast<std::size_t>(std::ceil(0.85 * static_cast<double>(total)));
  std::size_t best = 0;
  // The template's top-left is tried at every offset up to 5 px either way from (478, 380): 121
  // placements, all inside the image, keeping the best count.
  for (int dx = -5; dx <= 5; ++dx) {
    for (int dy = -5; dy <= 5; ++dy) {
      std::size_t count = 0;
      for (int r = 0; r < static_cast<int>(kMarkerTemplate.size()); ++r) {
        for (int i = 0; i < 64; ++i) {
          if ((kMarkerTemplate[r] >> i & 1u) == 0) {
            continue;
          }
          const int x = 478 + dx + i;
          const int y = 380 + dy + r;
          if (pixelLuminance(image.pixels[static_cast<std::size_t>(y) * image.width + x]) < 180.0) {
            ++count;
          }
        }
      }
      best = std::max(best, count);
    }
  }
  return best >= needed;
}

// Finds number-shaped boxes in the dimension column: rows holding ink form bands, ink columns
// within a band form runs, and each run becomes one box.
std::vector<SourceBox> findAnnotationSlots(const RgbaImage& image) {
  const Area area = dimensionColumn(image);
  const int w = area.width();
  const int h = area.height();
  // Bound 160 admits lighter ink than the 80 used for geometry.
  std::vector<std::uint8_t> mask = darkMask(image, area, 160.0);
  const std::vector<DarkComponent> components = floodComponents(mask, area);
  std::vector<std::uint8_t> kept(static_cast<std::size_t>(w) * h, 0);
  for (const DarkComponent& c : components) {
    // Drops components under 3 pixels or under 4 rows tall, such as dots and thin dashes.
    if (c.pixels.size() < 3 || c.max_y - c.min_y + 1 < 4) {
      continue;
    }
    for (const PixelPosition& p : c.pixels) {
      kept[static_cast<std::size_t>(p.y - area.y0) * w + (p.x - area.x0)] = 1;
    }
  }
  std::vector<int> rows;
  for (int ly = 0; ly < h; ++ly) {
    const auto begin = kept.begin() + static_cast<std::ptrdiff_t>(ly) * w;
    if (std::find(begin, begin + w, 1) != begin + w) {
      rows.push_back(ly);
    }
  }
  std::vector<SourceBox> boxes;
  std::size_t band_start = 0;
  while (band_start < rows.size()) {
    std::size_t band_end = band_start;  // inclusive index into rows
    // Rows at most 2 apart share a band, so a single blank row is bridged: rows 10, 11, 12, 15
    // give bands 10..12 and 15..15.
    while (band_end + 1 < rows.size() && rows[band_end + 1] - rows[band_end] <= 2) {
      ++band_end;
    }
    const int first_row = rows[band_start];
    const int last_row = rows[band_end];
    std::vector<int> columns;
    for (int lx = 0; lx < w; ++lx) {
      for (int ly = first_row; ly <= last_row; ++ly) {
        if (kept[static_cast<std::size_t>(ly) * w + lx] != 0) {
          columns.push_back(lx);
          break;
        }
      }
    }
    std::size_t run_start = 0;
    while (run_start < columns.size()) {
      std::size_t run_end = run_start;
      // Column gaps of at most 6 px merge, so glyphs of one number join while a wider gap starts a
      // new box.
      while (run_end + 1 < columns.size() && columns[run_end + 1] - columns[run_end] <= 6) {
        ++run_end;
      }
      boxes.push_back({static_cast<double>(columns[run_start] + area.x0),
                       static_cast<double>(first_row + area.y0),
                       static_cast<double>(columns[run_end] - columns[run_start] + 1),
                       static_cast<double>(last_row - first_row + 1)});
      run_start = run_end + 1;
    }
    band_start = band_end + 1;
  }
  // Top to bottom by centre, then left to right.
  std::stable_sort(boxes.begin(), boxes.end(), [](const SourceBox& a, const SourceBox& b) {
    const double ay = a.y + a.height * 0.5;
    const double by = b.y + b.height * 0.5;
    if (ay != by) {
      return ay < by;
    }
    return a.x + a.width * 0.5 < b.x + b.width * 0.5;
  });
  return boxes;
}

// Keeps components that are at least 15 px on each side, nearly square (0.85 to 1.15), and have no
// row or column filled beyond 75 percent of the box; a square outline fails on its full top row, a
// filled disc on its middle row.
bool isCircleComponent(const DarkComponent& component) {
  const int bw = component.max_x - component.min_x + 1;
  const int bh = component.max_y - component.min_y + 1;
  if (bw < 15 || bh < 15) {
    return false;
  }
  const double aspect = static_cast<double>(bw) / bh;
  if (aspect < 0.85 || aspect > 1.15) {
    return false;
  }
  std::vector<int> per_row(static_cast<std::size_t>(bh), 0);
  std::vector<int> per_column(static_cast<std::size_t>(bw), 0);
  for (const PixelPosition& p : component.pixels) {
    ++per_row[static_cast<std::size_t>(p.y - component.min_y)];
    ++per_column[static_cast<std::size_t>(p.x - component.min_x)];
  }
  const int r = *std::max_element(per_row.begin(), per_row.end());
  const int c = *std::max_element(per_column.begin(), per_column.end());
  // r is the fullest row's pixel count against the box width, c the fullest column's against the
  // height.
  return static_cast<double>(r) / bw < 0.75 && static_cast<double>(c) / bh < 0.75;
}

// A row or column with at least 40 pixels darker than 80 inside the drawing area is heavy; each
// run of consecutive heavy indices gives one axis at its midpoint in image coordinates.
std::vector<double> axisPositions(const RgbaImage& image, bool rows) {
  const Area area = drawingArea(image);
  const int count = rows ? area.height() : area.width();
  std::vector<int> counters(static_cast<std::size_t>(std::max(count, 0)), 0);
  for (int y = area.y0; y < area.y1; ++y) {
    const std::uint32_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
    for (int x = area.x0; x < area.x1; ++x) {
      if (pixelLuminance(row[x]) < 80.0) {
        ++counters[static_cast<std::size_t>(rows ? y - area.y0 : x - area.x0)];
      }
    }
  }
  const int offset = rows ? area.y0 : area.x0;
  std::vector<double> axes;
  int run_first = -1;
  for (int i = 0; i <= count; ++i) {
    // Running to count inclusive forces a final non-heavy step, closing a run that reaches the
    // last index.
    const bool heavy = i < count && counters[static_cast<std::size_t>(i)] >= 40;
    if (heavy && run_first < 0) {
      run_first = i;
    } else if (!heavy && run_first >= 0) {
      // Local rows 50..53 with offset 50 are image rows 100..103, giving an axis at 101.5.
      axes.push_back(0.5 * ((run_first + offset) + (i - 1 + offset)));
      run_first = -1;
    }
  }
  return axes;
}

RasterExtraction extractRasterEntities(const RgbaImage& image) {
  const std::vector<DarkComponent> components = darkComponents(image);
  // An empty result skips the marker and slot searches too.
  if (components.empty()) {
    return rejectedExtraction("no supported dark-ink geometry component found");
  }
  RasterExtraction extraction;
  extraction.marker_verified = verifyMillimeterMarker(image);
  // The largest component is the region unless a profile branch below replaces it.
  extraction.region = componentBox(components.front());
  extraction.annotation_slots = findAnnotationSlots(image);
  for (const DarkComponent& component : components) {
    if (isCircleComponent(component)) {
      extraction.circles.push_back(componentBox(component));
    }
  }
  // Largest area first, then topmost, then leftmost; stable for exact ties.
  std::stable_sort(extraction.circles.begin(), extraction.circles.end(),
                   [](const SourceBox& a, const SourceBox& b) {
                     const double area_a = a.width * a.height;
                     const double area_b = b.width * b.height;
                     if (area_a != area_b) {
                       return area_a > area_b;
                     }
                     if (a.y != b.y) {
                       return a.y < b.y;
                     }
                     return a.x < b.x;
                   });
  extraction.horizontal_axes = axisPositions(image, true);
  extraction.vertical_axes = axisPositions(image, false);
  const std::size_t h = extraction.horizontal_axes.size();
  const std::size_t v = extraction.vertical_axes.size();
  // Axes come out ascending, so with h == v == 3 the kind is bracket and the region spans from the
  // first to the last axis on each direction.
  if (h == v && h >= 2 && h <= 4) {
    extraction.kind = h == 2   ? RasterProfileKind::rectangle
                      : h == 3 ? RasterProfileKind::bracket
                               : RasterProfileKind::stepped_outline;
    extraction.construction = PartClass::prismatic;
    extraction.region = {extraction.vertical_axes.front(), extraction.horizontal_axes.front(),
                         extraction.vertical_axes.back() - extraction.vertical_axes.front(),
                         extraction.horizontal_axes.back() - extraction.horizontal_axes.front()};
    extraction.message = "orthogonal front outline and circle entities extracted";
  } else if (!extraction.circles.empty()) {
    extraction.kind = RasterProfileKind::circular;
    extraction.construction = PartClass::revolve;
    extraction.region = extraction.circles.front();
    extraction.message = "circular front profile and circle entities extracted";
  } else if (h == v) {
    extraction.message = "orthogonal outline topology is outside the deterministic grammar";
  } else {
    extraction.message = "orthogonal outline has unequal horizontal and vertical axis counts";
  }
  return extraction;
}

}  // namespace ravo
