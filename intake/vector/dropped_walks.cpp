#include "intake/vector/dropped_walks.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "intake/vector/dimension_notation.h"
#include "intake/vector/step_decisions.h"

namespace ravo {
namespace {

// Kept members per glyph of the page (and a few more for small pages).
constexpr std::size_t kRoomPerGlyph = 8;
// Stretches through a glyph tried for a later walk, newest first.
constexpr std::size_t kTriedStretches = 4;
// A step decided for no group: not even for the stretch's own box.
constexpr std::ptrdiff_t kUndecided = -2;

bool isSeparator(char glyph) { return glyph == '.' || glyph == ','; }

// The first entry of an ascending list that is after `position`, or npos.
std::size_t firstAfter(const std::vector<std::size_t>& positions, std::size_t position) {
  const auto at = std::upper_bound(positions.begin(), positions.end(), position);
  return at == positions.end() ? std::string::npos : *at;
}

// The numeric glyphs' boxes under their scan positions, so that the index's
// smallest id under a node is the first of them in scan order.
BoxIndex glyphIndex(const std::vector<TextItem>& items, const std::vector<std::string>& glyphs,
                    const std::vector<std::size_t>& order) {
  std::vector<SourceBox> boxes;
  std::vector<std::size_t> ids;
  boxes.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    boxes.push_back(items[order[k]].box);
    if (!glyphs[order[k]].empty()) {
      ids.push_back(k);
    }
  }
  return BoxIndex(boxes, ids);
}

// A box's start and end across the line.
double lowAcross(const SourceBox& box, bool vertical) { return vertical ? box.x : box.y; }
double highAcross(const SourceBox& box, bool vertical) {
  return vertical ? box.x + box.width : box.y + box.height;
}

// How far a group's end across the line may fall short of a glyph's and
// still count as covering it: a box grown glyph by glyph rounds its size.
// Far below the margin of the step decisions.
double coverSlack(double low, double high) {
  return 1e-12 * (std::abs(low) + std::abs(high) + 1.0);
}

}  // namespace

DroppedWalks::DroppedWalks(const std::vector<TextItem>& items,
                           const std::vector<std::string>& glyphs,
                           const std::vector<std::size_t>& order, bool vertical)
    : items_(items),
      glyphs_(glyphs),
      order_(order),
      vertical_(vertical),
      joined_items_(items.size(), false),
      room_(kRoomPerGlyph * items.size() + 4096) {}

void DroppedWalks::keep(std::span<const std::size_t> members, std::span<const SourceBox> boxes,
                        bool ends) {
  const std::size_t count = members.size();
  if (count == 0 || count > room_) {
    return;
  }
  room_ -= count;
  if (places_.empty()) {
    // The first stretch kept: most pages keep none.
    glyph_index_.emplace(glyphIndex(items_, glyphs_, order_));
    places_.resize(items_.size());
  }
  Stretch stretch;
  stretch.items.assign(members.begin(), members.end());
  std::vector<double> low(count);
  std::vector<double> high_negated(count);
  for (std::size_t t = 0; t < count; ++t) {
    const char glyph = glyphs_[members[t]].front();
    stretch.glyphs += glyph;
    if (isSeparator(glyph)) {
      stretch.separators.push_back(t);
    } else if (glyph != '0') {
      stretch.nonzero.push_back(t);
    }
    stretch.box_low.push_back(lowAcross(boxes[t], vertical_));
    stretch.box_high.push_back(highAcross(boxes[t], vertical_));
    low[t] = lowAcross(items_[members[t]].box, vertical_);
    high_negated[t] = -highAcross(items_[members[t]].box, vertical_);
  }
  if (!vertical_) {
    for (std::size_t t = 0; t < count; ++t) {
      stretch.box_left.push_back(boxes[t].x);
    }
    stretch.later_left_min.assign(count, std::numeric_limits<double>::infinity());
    for (std::size_t t = count - 1; t-- > 0;) {
      stretch.later_left_min[t] =
          std::min(stretch.later_left_min[t + 1], items_[members[t + 1]].box.x);
    }
  }
  stretch.member_low = MinimumTree(low);
  stretch.member_high_negated = MinimumTree(high_negated);
  stretch.decided_from = MinimumTree(decidedFrom(stretch, ends));
  const std::size_t index = stretches_.size();
  for (std::size_t t = 0; t < count; ++t) {
    places_[members[t]].push_back(Place{index, t});
  }
  stretches_.push_back(std::move(stretch));
}

// Each step is tested on a few ranges only: its own glyph's box first (the
// answer of straight rows), then near the previous step's answer, moving by
// doubling steps towards later positions while the step stays decided, or
// towards earlier ones until it is. Every answer given was tested.
std::vector<double> DroppedWalks::decidedFrom(const Stretch& stretch, bool ends) const {
  const StepSearch search{items_, order_, *glyph_index_, joined_items_, vertical_};
  const std::size_t count = stretch.items.size();
  std::vector<double> from(count, static_cast<double>(kUndecided));
  std::ptrdiff_t previous = kUndecided;
  for (std::size_t t = 0; t < count; ++t) {
    if (t + 1 == count && !ends) {
      break;
    }
    const std::optional<std::size_t> next =
        t + 1 < count ? std::optional<std::size_t>(stretch.items[t + 1]) : std::nullopt;
    const auto decided = [&](std::ptrdiff_t q) {
      GroupRange range{stretch.box_low[t], stretch.box_high[t], stretch.box_low[t],
                       stretch.box_high[t], vertical_ ? 0.0 : stretch.box_left[t]};
      if (q >= 0) {
        const auto first = static_cast<std::size_t>(q);
        range.inner_low = stretch.member_low.minimum(first, t);
        range.inner_high = -stretch.member_high_negated.minimum(first, t);
      }
      return stepDecided(search, range, stretch.items[t], next);
    };
    const auto step = static_cast<std::ptrdiff_t>(t);
    std::ptrdiff_t found = kUndecided;
    if (decided(step)) {
      found = step;
    } else {
      std::ptrdiff_t q = previous != kUndecided ? previous : step - 1;
      if (q >= -1 && decided(q)) {
        found = q;
        for (std::ptrdiff_t stride = 1; found + stride < step && decided(found + stride);
             stride *= 2) {
          found += stride;
        }
      } else {
        for (std::ptrdiff_t stride = 1; q > -1; stride *= 2) {
          q = std::max<std::ptrdiff_t>(q - stride, -1);
          if (decided(q)) {
            found = q;
            break;
          }
        }
      }
    }
    from[t] = static_cast<double>(found);
    previous = found;
  }
  return from;
}

void DroppedWalks::joined(std::size_t item) {
  joined_items_[item] = true;
  if (places_.empty()) {
    return;
  }
  for (const Place& place : places_[item]) {
    stretches_[place.stretch].joined.insert(place.position);
  }
}

std::optional<DroppedWalks::Trail> DroppedWalks::follow(const FragmentGroup& group) const {
  if (places_.empty()) {
    return std::nullopt;
  }
  const std::vector<Place>& places = places_[group.members.back()];
  std::size_t tried = 0;
  for (auto place = places.rbegin(); place != places.rend() && tried < kTriedStretches;
       ++place, ++tried) {
    if (const std::optional<Trail> trail = followFrom(*place, group)) {
      return trail;
    }
  }
  return std::nullopt;
}

std::optional<DroppedWalks::Trail> DroppedWalks::followFrom(const Place& place,
                                                            const FragmentGroup& group) const {
  const Stretch& stretch = stretches_[place.stretch];
  const std::size_t p = place.position;
  const std::size_t last = stretch.items.size() - 1;
  const double low = lowAcross(group.box, vertical_);
  const double high = highAcross(group.box, vertical_);
  const double slack = coverSlack(stretch.box_low[p], stretch.box_high[p]);
  // Within the stretch's box, looking no further back than it did.
  if (low < stretch.box_low[p] || high > stretch.box_high[p] + slack) {
    return std::nullopt;
  }
  if (!vertical_) {
    if (group.box.x < stretch.box_left[p]) {
      return std::nullopt;
    }
    // None of the group's members comes later in the stretch. Vertically
    // none can: every member of a walk has its top below the one before.
    if (p < last && !(group.farthest_left < stretch.later_left_min[p])) {
      return std::nullopt;
    }
  }
  // The members from this position up to the newest lie within the group's
  // box across the line; -1 when that box is the stretch's own.
  double covered_from = -1.0;
  if (low > stretch.box_low[p] || high < stretch.box_high[p] - slack) {
    covered_from = 0.0;
    for (const std::size_t outside : {stretch.member_low.lastBelow(p, low),
                                      stretch.member_high_negated.lastBelow(p, -(high + slack))}) {
      if (outside != MinimumTree::npos) {
        covered_from = std::max(covered_from, static_cast<double>(outside + 1));
      }
    }
  }
  Trail trail{place.stretch, p, stretch.decided_from.firstBelow(p, covered_from), false};
  if (trail.to == MinimumTree::npos) {
    trail.to = last;
    trail.ends = true;
  }
  const auto joined = stretch.joined.upper_bound(p);
  if (joined != stretch.joined.end() && *joined <= trail.to) {
    trail.to = *joined - 1;
    trail.ends = false;
  }
  if (trail.to == p && !trail.ends) {
    return std::nullopt;
  }
  return trail;
}

std::span<const std::size_t> DroppedWalks::members(const Trail& trail) const {
  const std::vector<std::size_t>& items = stretches_[trail.stretch].items;
  return std::span<const std::size_t>(items).subspan(trail.from + 1, trail.to - trail.from);
}

std::optional<std::size_t> DroppedWalks::lostAt(const Stretch& stretch, std::size_t position,
                                                const NumberProspect& prospect) const {
  const std::size_t npos = std::string::npos;
  const std::size_t first_separator = firstAfter(stretch.separators, position);
  std::size_t lost = npos;
  if (prospect.separators() == 1) {
    lost = first_separator;
  } else {
    if (first_separator != npos) {
      lost = firstAfter(stretch.separators, first_separator);
    }
    // Integer digits count from the first that is not 0 up to a separator.
    std::size_t counted_from = position + 1;
    std::size_t still = NumberProspect::kLostDigits - prospect.significant();
    if (prospect.significant() == 0) {
      counted_from = firstAfter(stretch.nonzero, position);
      still = NumberProspect::kLostDigits - 1;
    }
    if (counted_from != npos) {
      const std::size_t at = counted_from + still - (prospect.significant() == 0 ? 0 : 1);
      if (at < first_separator && at < stretch.items.size()) {
        lost = std::min(lost, at);
      }
    }
  }
  if (lost == npos || lost >= stretch.items.size()) {
    return std::nullopt;
  }
  return lost;
}

bool DroppedWalks::readsFrom(Stretch& stretch, std::size_t from) {
  const auto known = stretch.reads.find(from);
  if (known != stretch.reads.end()) {
    return known->second;
  }
  std::string text = isSeparator(stretch.glyphs[from]) ? "0" : "";
  text.append(stretch.glyphs, from);
  const bool reads = parsePositiveNumber(text).has_value();
  stretch.reads.emplace(from, reads);
  return reads;
}

bool DroppedWalks::readsAsNumber(const Trail& trail, const FragmentGroup& group,
                                 const NumberProspect& prospect) {
  Stretch& stretch = stretches_[trail.stretch];
  const std::size_t position = trail.from;
  const std::size_t last = stretch.items.size() - 1;
  if (prospect.lost() || group.members.size() + (last - position) < 2 ||
      lostAt(stretch, position, prospect)) {
    return false;
  }
  if (group.text.find_first_not_of('0') == std::string::npos) {
    // Leading zeros change no number: read from the stretch's first glyph
    // that is not 0, keeping one 0 before a separator. Every group that
    // stands on zeros of this stretch reads the same text from there.
    const std::size_t from =
        std::min(firstAfter(stretch.separators, position), firstAfter(stretch.nonzero, position));
    if (from == std::string::npos) {
      return false;  // zeros only
    }
    return readsFrom(stretch, from);
  }
  return parsePositiveNumber(group.text + stretch.glyphs.substr(position + 1)).has_value();
}

}  // namespace ravo
