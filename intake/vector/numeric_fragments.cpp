#include "intake/vector/numeric_fragments.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "intake/vector/dimension_notation.h"
#include "intake/vector/dropped_walks.h"
#include "intake/vector/fragment_group.h"
#include "intake/vector/fragment_search.h"
#include "intake/vector/source_box_geometry.h"

namespace ravo {
namespace {

// Shorter stretches cost less to walk again than to keep.
constexpr std::size_t kKeptMembers = 4;

// A stretch of a walk that it chose glyph by glyph, as positions of the
// group's members, and whether the walk found nothing after the last.
struct OwnStretch {
  std::size_t first;
  std::size_t last;
  bool ends;
};

// Walks the group that starts at `start` to its end: the joined item when it
// reads as a number. A dropped walk leaves its own stretches with `dropped`
// (none: nothing is kept).
std::optional<TextItem> walkFrom(std::size_t start, const std::vector<TextItem>& items,
                                 FragmentSearch& search, DroppedWalks* dropped, bool vertical) {
  search.beginGroup();
  FragmentGroup group{"", items[start].box, 0.0, {}, items[start].box.x};
  NumberProspect prospect;
  std::vector<SourceBox> boxes;  // after each member, for keeping
  const auto add = [&](std::size_t item) {
    const std::string& glyph = search.glyph(item);
    if (!prospect.lost()) {
      group.text += glyph;
    }
    if (!group.members.empty()) {
      group.box = coverBoxes(group.box, items[item].box);
    }
    group.edge = leadingEdge(items[item].box, vertical);
    group.members.push_back(item);
    group.farthest_left = std::max(group.farthest_left, items[item].box.x);
    search.take(item);
    prospect.add(glyph.front());
    boxes.push_back(group.box);
  };
  add(start);
  std::vector<OwnStretch> own;
  std::size_t own_first = 0;
  bool keepable = dropped != nullptr;
  // A walk that ends on a kept stretch is not walked to its end.
  std::optional<DroppedWalks::Trail> ending;
  bool searched = true;  // the newest member was found by a search
  for (;;) {
    keepable = keepable && isFiniteGroup(group);
    // A group that can no longer read as a number is dropped whatever joins
    // it later; it is walked on only to be kept.
    if (prospect.lost() && !(keepable && dropped->hasRoom())) {
      break;
    }
    // Where a trail stops, its stretch does not tell the group's next step.
    if (keepable && searched) {
      if (const std::optional<DroppedWalks::Trail> trail = dropped->follow(group)) {
        own.push_back({own_first, group.members.size() - 1, false});
        if (trail->ends) {
          ending = trail;
          break;
        }
        for (const std::size_t member : dropped->members(*trail)) {
          add(member);
        }
        own_first = group.members.size() - 1;
        searched = false;
        continue;
      }
    }
    const std::optional<std::size_t> next = search.bestNext(group);
    if (!next) {
      own.push_back({own_first, group.members.size() - 1, true});
      break;
    }
    add(*next);
    searched = true;
  }
  bool joined = false;
  if (ending) {
    joined = dropped->readsAsNumber(*ending, group, prospect);
    if (joined) {
      for (const std::size_t member : dropped->members(*ending)) {
        add(member);
      }
    }
  } else {
    joined = !prospect.lost() && group.members.size() >= 2 &&
             parsePositiveNumber(group.text).has_value();
  }
  if (joined) {
    for (const std::size_t member : group.members) {
      search.join(member);
      if (dropped != nullptr) {
        dropped->joined(member);
      }
    }
    return TextItem{std::move(group.text), group.box};
  }
  // `keepable` was last judged on the group as it stands: nothing joined it
  // since.
  if (keepable) {
    for (const OwnStretch& stretch : own) {
      const std::size_t members = stretch.last - stretch.first + 1;
      if (members >= kKeptMembers) {
        dropped->keep(std::span(group.members).subspan(stretch.first, members),
                      std::span(boxes).subspan(stretch.first, members), stretch.ends);
      }
    }
  }
  return std::nullopt;
}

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
  std::vector<TextItem> merged;
  for (const std::size_t start : order) {
    if (search.isJoined(start) || !search.startsNumber(start)) {
      continue;
    }
    if (std::optional<TextItem> joined =
            walkFrom(start, items, search, dropped ? &*dropped : nullptr, vertical)) {
      merged.push_back(std::move(*joined));
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!search.isJoined(i)) {
      merged.push_back(std::move(items[i]));
    }
  }
  vectors.texts = std::move(merged);
}

}  // namespace ravo
