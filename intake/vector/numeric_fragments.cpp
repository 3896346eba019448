#include "intake/vector/numeric_fragments.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "intake/vector/box_index.h"
#include "intake/vector/dimension_notation.h"
#include "intake/vector/dropped_walks.h"
#include "intake/vector/source_box_geometry.h"

namespace ravo {
namespace {

double leadingEdge(const SourceBox& box, bool vertical) {
  return vertical ? box.y : box.x + box.width;
}

// The gap from the group's edge to the item, when the item may continue it.
std::optional<double> continuationGap(const FragmentGroup& group, const SourceBox& item,
                                      bool vertical) {
  double size = 0.0;
  double gap = 0.0;
  double misalignment = 0.0;
  if (vertical) {
    if (!(group.edge > item.y)) {
      return std::nullopt;
    }
    size = std::max(item.width, group.box.width);
    gap = group.edge - (item.y + item.height);
    misalignment = std::abs(boxCentreX(item) - boxCentreX(group.box));
  } else {
    if (!(item.x > group.box.x)) {
      return std::nullopt;
    }
    size = std::max(item.height, group.box.height);
    gap = item.x - group.edge;
    misalignment = std::abs(boxCentreY(item) - boxCentreY(group.box));
  }
  if (misalignment > 0.55 * size || gap < -0.15 * size || gap > 0.45 * size) {
    return std::nullopt;
  }
  return gap;
}

// Whether some item under `ranges` may continue the group, at a gap no
// larger than `best_gap` (when set).
bool mayContinue(const FragmentGroup& group, const BoxRanges& ranges, bool vertical,
                 const std::optional<double>& best_gap) {
  const double centre = vertical ? boxCentreX(group.box) : boxCentreY(group.box);
  const double size = vertical ? group.box.width : group.box.height;
  if (!mayContinueUnder(ranges, {group.box.x, group.edge, centre, centre, size}, vertical)) {
    return false;
  }
  const double least_gap = vertical ? group.edge - ranges.bottom_max : ranges.left_min - group.edge;
  return !(best_gap && least_gap > *best_gap);
}

bool isFiniteGroup(const FragmentGroup& group) {
  return boxFitsIndex(group.box) && std::isfinite(group.edge);
}

// The items that may join groups, and the search for the next one. An item
// is free unless a joined group or the group under construction holds it.
class FragmentSearch {
 public:
  FragmentSearch(const std::vector<TextItem>& items, const std::vector<std::size_t>& order,
                 bool vertical)
      : items_(items),
        order_(order),
        vertical_(vertical),
        glyphs_(items.size()),
        rank_(items.size()),
        free_(items.size(), true),
        index_(boxesOf(items), fragmentsFitting(items, true)),
        unindexed_(fragmentsFitting(items, false)) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (isNumericGlyph(items[i].text)) {
        glyphs_[i] = normalizeToken(items[i].text);
      }
    }
    for (std::size_t k = 0; k < order.size(); ++k) {
      rank_[order[k]] = k;
    }
    std::sort(unindexed_.begin(), unindexed_.end(),
              [&](std::size_t a, std::size_t b) { return rank_[a] < rank_[b]; });
  }

  // An empty glyph marks an item that is no numeric glyph.
  const std::string& glyph(std::size_t i) const { return glyphs_[i]; }
  const std::vector<std::string>& glyphs() const { return glyphs_; }
  // Whether every numeric glyph's box fits the index.
  bool allIndexed() const { return unindexed_.empty(); }
  bool startsNumber(std::size_t i) const {
    return !glyphs_[i].empty() && glyphs_[i] != "." && glyphs_[i] != ",";
  }
  bool isFree(std::size_t i) const { return free_[i]; }

  // Into the group under construction.
  void take(std::size_t i) {
    free_[i] = false;
    setIndexed(i, false);
  }

  // A member of a dropped group is free again.
  void release(std::size_t i) {
    free_[i] = true;
    setIndexed(i, true);
  }

  // The free numeric glyph that continues the group with the smallest gap,
  // the first in scan order on a tie.
  std::optional<std::size_t> bestNext(const FragmentGroup& group) const {
    if (!isFiniteGroup(group)) {
      return scanInOrder(group);
    }
    std::optional<std::size_t> best;
    std::optional<double> best_gap;
    const auto consider = [&](std::size_t i, double gap) {
      if (!best_gap || gap < *best_gap || (gap == *best_gap && rank_[i] < rank_[*best])) {
        best = i;
        best_gap = gap;
      }
    };
    index_.search(
        [&](const BoxRanges& ranges) { return mayContinue(group, ranges, vertical_, best_gap); },
        [&](std::size_t i) {
          if (const std::optional<double> gap = continuationGap(group, items_[i].box, vertical_)) {
            consider(i, *gap);
          }
        });
    for (const std::size_t i : unindexed_) {
      if (!free_[i]) {
        continue;
      }
      if (const std::optional<double> gap = continuationGap(group, items_[i].box, vertical_)) {
        // A gap that compares with nothing decides by scan order alone.
        if (std::isnan(*gap)) {
          return scanInOrder(group);
        }
        consider(i, *gap);
      }
    }
    return best;
  }

 private:
  static std::vector<SourceBox> boxesOf(const std::vector<TextItem>& items) {
    std::vector<SourceBox> boxes;
    boxes.reserve(items.size());
    for (const TextItem& item : items) {
      boxes.push_back(item.box);
    }
    return boxes;
  }

  // The numeric glyphs whose boxes the index can hold, or the others.
  static std::vector<std::size_t> fragmentsFitting(const std::vector<TextItem>& items,
                                                   bool fitting) {
    std::vector<std::size_t> ids;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (isNumericGlyph(items[i].text) && boxFitsIndex(items[i].box) == fitting) {
        ids.push_back(i);
      }
    }
    return ids;
  }

  void setIndexed(std::size_t i, bool active) {
    if (index_.indexed(i)) {
      index_.setActive(i, active);
    }
  }

  // Every item in scan order, the first with the smallest gap winning: what
  // the index search stands for when gaps are plain numbers.
  std::optional<std::size_t> scanInOrder(const FragmentGroup& group) const {
    std::optional<std::size_t> best;
    double best_gap = 0.0;
    for (const std::size_t next : order_) {
      if (!free_[next] || glyphs_[next].empty()) {
        continue;
      }
      const std::optional<double> gap = continuationGap(group, items_[next].box, vertical_);
      if (gap && (!best || *gap < best_gap)) {
        best = next;
        best_gap = *gap;
      }
    }
    return best;
  }

  const std::vector<TextItem>& items_;
  const std::vector<std::size_t>& order_;
  bool vertical_;
  std::vector<std::string> glyphs_;
  std::vector<std::size_t> rank_;  // position in scan order
  std::vector<bool> free_;
  BoxIndex index_;                      // free numeric glyphs with finite boxes
  std::vector<std::size_t> unindexed_;  // the other numeric glyphs, in scan order
};

}  // namespace

bool fragmentOrderLess(const TextItem& a, const TextItem& b, bool vertical) {
  if (vertical) {
    const double ax = boxCentreX(a.box);
    const double bx = boxCentreX(b.box);
    if (std::abs(ax - bx) > 2.0) {
      return ax < bx;
    }
    return a.box.y > b.box.y;
  }
  const double ay = boxCentreY(a.box);
  const double by = boxCentreY(b.box);
  if (std::abs(ay - by) > 2.0) {
    return ay < by;
  }
  return a.box.x < b.box.x;
}

void mergeNumericFragments(PdfPageVectors& vectors, bool vertical) {
  std::vector<TextItem>& items = vectors.texts;
  const std::size_t count = items.size();
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return fragmentOrderLess(items[a], items[b], vertical);
  });

  FragmentSearch search(items, order, vertical);
  // Dropped walks are kept only where every gap is a plain number.
  std::optional<DroppedWalks> dropped;
  if (search.allIndexed()) {
    dropped.emplace(items, search.glyphs(), order, vertical);
  }
  // A group of more glyphs than this is walked to its end rather than
  // looked up: the look-up checks each of its glyphs.
  constexpr std::size_t kLookUpMembers = 8;
  // Shorter walks cost less to walk again than to keep.
  constexpr std::size_t kKeptMembers = 4;
  std::vector<TextItem> merged;
  for (const std::size_t start : order) {
    if (!search.isFree(start) || !search.startsNumber(start)) {
      continue;
    }
    FragmentGroup group{
        search.glyph(start), items[start].box, leadingEdge(items[start].box, vertical), {start}};
    search.take(start);
    NumberProspect prospect;
    prospect.add(group.text.front());
    std::vector<SourceBox> boxes{group.box};  // after each member, for keeping
    bool keep = dropped.has_value();
    std::optional<DroppedWalks::Ending> ending;
    // A group that can no longer read as a number is dropped whatever joins
    // it later; it is walked on only to be kept.
    for (;;) {
      if (dropped && !prospect.lost() && group.members.size() <= kLookUpMembers &&
          isFiniteGroup(group)) {
        ending = dropped->end(group, prospect);
        if (ending) {
          break;
        }
      }
      if (prospect.lost() && !keep) {
        break;
      }
      const std::optional<std::size_t> next = search.bestNext(group);
      if (!next) {
        break;
      }
      if (!prospect.lost()) {
        group.text += search.glyph(*next);
      }
      group.box = coverBoxes(group.box, items[*next].box);
      group.edge = leadingEdge(items[*next].box, vertical);
      group.members.push_back(*next);
      search.take(*next);
      prospect.add(search.glyph(*next).front());
      boxes.push_back(group.box);
      keep = keep && isFiniteGroup(group);
    }
    if (ending) {
      for (const std::size_t more : ending->more) {
        group.text += search.glyph(more);
        group.box = coverBoxes(group.box, items[more].box);
        group.members.push_back(more);
        search.take(more);
      }
    }
    const bool joined = ending ? !ending->dropped
                               : !prospect.lost() && group.members.size() >= 2 &&
                                     parsePositiveNumber(group.text).has_value();
    if (joined) {
      merged.push_back(TextItem{std::move(group.text), group.box});
      if (dropped) {
        for (const std::size_t member : group.members) {
          dropped->joined(member);
        }
      }
      continue;
    }
    for (const std::size_t member : group.members) {
      search.release(member);
    }
    if (!ending && keep && group.members.size() >= kKeptMembers) {
      dropped->keep(group.members, boxes);
    }
  }

  for (std::size_t i = 0; i < count; ++i) {
    if (search.isFree(i)) {
      merged.push_back(std::move(items[i]));
    }
  }
  vectors.texts = std::move(merged);
}

}  // namespace ravo
