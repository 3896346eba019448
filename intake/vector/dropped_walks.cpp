#include "intake/vector/dropped_walks.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>

#include "intake/vector/dimension_notation.h"
#include "intake/vector/source_box_geometry.h"

namespace ravo {
namespace {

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

// The groups a later walk may bring to a step of a kept walk: across the
// line their box starts between the kept group's start and the newest
// member's, and ends between the member's end and the group's, so their
// centre and size lie in these ranges (all a little wider, for the rounding
// of boxes grown one glyph at a time).
struct GroupsBetween {
  ContinuationReach reach;
  double start_min = 0.0;
  double start_max = 0.0;
  double end_min = 0.0;
  double end_max = 0.0;
  double size_min = 0.0;
  double slack = 0.0;
};

// `left` is the left edge of the group that looks furthest back; `low` and
// `high` bound the boxes across the line.
GroupsBetween groupsBetween(double left, double low, double high, const SourceBox& last,
                            bool vertical) {
  const double last_low = vertical ? last.x : last.y;
  const double last_size = vertical ? last.width : last.height;
  const double last_high = last_low + last_size;
  const double slack = 1e-9 * (std::abs(low) + std::abs(high) + 1.0);
  GroupsBetween groups;
  groups.reach.left = left;
  groups.reach.edge = vertical ? last.y : last.x + last.width;
  groups.start_min = low - slack;
  groups.start_max = last_low + slack;
  groups.end_min = last_high - slack;
  groups.end_max = high + slack;
  groups.reach.centre_min = (low + last_high) / 2.0 - slack;
  groups.reach.centre_max = (last_low + high) / 2.0 + slack;
  groups.size_min = last_size - slack;
  groups.reach.size_max = (high - low) + slack;
  groups.slack = slack;
  return groups;
}

// Whether a glyph of centre `centre` and size `size` across lies within the
// centre limit of every group between: |centre - (s + e) / 2| <= 0.55 *
// max(size, e - s) over the box starts s and ends e. Both sides are linear
// on the pieces cut by e - s = size and by (s + e) / 2 = centre, so the
// worst case lies at a corner of the ranges, where a cut meets an edge of
// them, or where the cuts meet: each is tried, with a margin for rounding.
bool alignedForAll(double centre, double size, const GroupsBetween& groups) {
  const auto within = [&](double start, double end) {
    if (start < groups.start_min || start > groups.start_max || end < groups.end_min ||
        end > groups.end_max) {
      return true;  // not a box of the range
    }
    return std::abs(centre - (start + end) / 2.0) <= 0.55 * std::max(size, end - start) - groups.slack;
  };
  const double starts[] = {groups.start_min, groups.start_max};
  const double ends[] = {groups.end_min, groups.end_max};
  for (const double start : starts) {
    if (!within(start, groups.end_min) || !within(start, groups.end_max) ||
        !within(start, start + size) || !within(start, 2.0 * centre - start)) {
      return false;
    }
  }
  for (const double end : ends) {
    if (!within(end - size, end) || !within(2.0 * centre - end, end)) {
      return false;
    }
  }
  return within(centre - size / 2.0, centre + size / 2.0);
}

// Gap, size across and centre of a glyph, as a group's test of it sees them.
struct Candidate {
  double gap;
  double size;   // height (horizontal) or width (vertical)
  double centre;
};

Candidate candidate(const SourceBox& box, const GroupsBetween& groups, bool vertical) {
  if (vertical) {
    return {groups.reach.edge - (box.y + box.height), box.width, boxCentreX(box)};
  }
  return {box.x - groups.reach.edge, box.height, boxCentreY(box)};
}

// Whether some group between may take the glyph (at its gap).
bool anyMayTake(const SourceBox& box, const GroupsBetween& groups, bool vertical) {
  if (vertical ? !(groups.reach.edge > box.y) : !(box.x > groups.reach.left)) {
    return false;
  }
  const Candidate c = candidate(box, groups, vertical);
  const double size = std::max(c.size, groups.reach.size_max);
  const double off = c.centre < groups.reach.centre_min   ? groups.reach.centre_min - c.centre
                     : c.centre > groups.reach.centre_max ? c.centre - groups.reach.centre_max
                                                    : 0.0;
  return !(c.gap < -0.15 * size || c.gap > 0.45 * size || off > 0.55 * size);
}

// Whether every group between may take the glyph; `last` is their newest
// member, whose left edge is as far back as any of them looks at the least.
bool allMayTake(const SourceBox& box, const SourceBox& last, const GroupsBetween& groups,
                bool vertical) {
  if (vertical ? !(groups.reach.edge > box.y) : !(box.x > last.x)) {
    return false;
  }
  const Candidate c = candidate(box, groups, vertical);
  const double size = std::max(c.size, groups.size_min);
  return !(c.gap < -0.15 * size || c.gap > 0.45 * size) && alignedForAll(c.centre, c.size, groups);
}

// Ranges over the members walked so far from any member on: the least left
// edge and the start and end across the line of the members after it. Each
// is kept as a stack of the members that no later member beats, so a range
// that ends at the newest member is read by a binary search.
class MembersSoFar {
 public:
  explicit MembersSoFar(bool vertical) : vertical_(vertical) {}

  void add(const SourceBox& box) {
    const double low = vertical_ ? box.x : box.y;
    const double high = low + (vertical_ ? box.width : box.height);
    push(least_left_, box.x, std::less<>());
    push(least_start_, low, std::less<>());
    push(most_end_, high, std::greater<>());
    ++count_;
  }

  struct Span {
    double left;
    double start;
    double end;
  };

  // Over the members after position `after` (which is not the newest).
  Span after(std::size_t after) const {
    return {read(least_left_, after + 1), read(least_start_, after + 1),
            read(most_end_, after + 1)};
  }

 private:
  struct Entry {
    std::size_t position;
    double value;
  };

  template <class Beats>
  void push(std::vector<Entry>& stack, double value, Beats beats) {
    while (!stack.empty() && !beats(stack.back().value, value)) {
      stack.pop_back();
    }
    stack.push_back({count_, value});
  }

  static double read(const std::vector<Entry>& stack, std::size_t from) {
    const auto at = std::lower_bound(
        stack.begin(), stack.end(), from,
        [](const Entry& entry, std::size_t position) { return entry.position < position; });
    return at->value;
  }

  bool vertical_;
  std::size_t count_ = 0;
  std::vector<Entry> least_left_;
  std::vector<Entry> least_start_;
  std::vector<Entry> most_end_;
};

// What a step of a kept walk needs to tell whether every group between
// takes what the walk took.
struct StepSearch {
  const std::vector<TextItem>& items;
  const std::vector<std::size_t>& order;  // scan order
  const BoxIndex& glyphs;                 // ids are scan positions
  const std::vector<bool>& joined;        // by item
  const std::vector<std::size_t>& walked;  // by item: position in the walk, or npos
  bool vertical;
};

// Whether `next` (none: no glyph) is what every group would take whose
// newest member is member `step` of the walk so far (`last`), whose box
// across the line lies between that of `last` and `box`, and which looks no
// further back than `box`. The walk's own earlier members are free only to
// groups that started after them, whose boxes lie within the members that
// follow them.
bool decidedForAll(const StepSearch& search, const MembersSoFar& so_far, std::size_t step,
                   const SourceBox& box, std::size_t last,
                   const std::optional<std::size_t>& next) {
  const bool vertical = search.vertical;
  const SourceBox& last_box = search.items[last].box;
  const double low = vertical ? box.x : box.y;
  const GroupsBetween groups =
      groupsBetween(box.x, low, low + (vertical ? box.width : box.height), last_box, vertical);
  const auto mayTake = [&](std::size_t item) {
    const SourceBox& candidate_box = search.items[item].box;
    const std::size_t position = search.walked[item];
    if (position == std::string::npos || position >= step) {
      return anyMayTake(candidate_box, groups, vertical);
    }
    const MembersSoFar::Span span = so_far.after(position);
    return anyMayTake(candidate_box, groupsBetween(span.left, span.start, span.end, last_box, vertical),
                      vertical);
  };
  // The glyph any group between would take: the first in scan order of
  // those at the smallest gap among every glyph not joined yet.
  std::optional<std::size_t> best;  // scan position
  std::optional<double> best_gap;
  search.glyphs.search(
      [&](const BoxRanges& ranges) {
        if (!mayContinueUnder(ranges, groups.reach, vertical)) {
          return false;
        }
        const double least_gap =
            vertical ? groups.reach.edge - ranges.bottom_max : ranges.left_min - groups.reach.edge;
        return !(best_gap && (least_gap > *best_gap ||
                              (least_gap == *best_gap && ranges.id_min > *best)));
      },
      [&](std::size_t position) {
        const std::size_t item = search.order[position];
        if (item == last || search.joined[item] || !mayTake(item)) {
          return;
        }
        const double gap = candidate(search.items[item].box, groups, vertical).gap;
        if (!best_gap || gap < *best_gap || (gap == *best_gap && position < *best)) {
          best = position;
          best_gap = gap;
        }
      });
  if (!next || !best) {
    return !next && !best;
  }
  return search.order[*best] == *next &&
         allMayTake(search.items[*next].box, last_box, groups, vertical);
}

}  // namespace

void NumberProspect::add(char glyph) {
  if (isSeparator(glyph)) {
    ++separators_;
  } else if (separators_ == 0 && (significant_ > 0 || glyph != '0')) {
    ++significant_;
  }
}

DroppedWalks::DroppedWalks(const std::vector<TextItem>& items,
                           const std::vector<std::string>& glyphs,
                           const std::vector<std::size_t>& order, bool vertical)
    : items_(items),
      glyphs_(glyphs),
      order_(order),
      vertical_(vertical),
      joined_items_(items.size(), false),
      room_(16 * items.size() + 4096) {}

void DroppedWalks::keep(const std::vector<std::size_t>& members,
                        const std::vector<SourceBox>& boxes) {
  const std::size_t count = members.size();
  if (count > room_) {
    return;
  }
  room_ -= count;
  Walk walk;
  walk.items = members;
  std::vector<double> along(count);
  for (std::size_t t = 0; t < count; ++t) {
    const char glyph = glyphs_[members[t]].front();
    walk.glyphs += glyph;
    if (isSeparator(glyph)) {
      walk.separators.push_back(t);
    } else if (glyph != '0') {
      walk.nonzero.push_back(t);
    }
    walk.across_start.push_back(vertical_ ? boxes[t].x : boxes[t].y);
    walk.across_size.push_back(vertical_ ? boxes[t].width : boxes[t].height);
    along[t] = items_[members[t]].box.x;
  }
  if (!vertical_) {
    walk.prefix_min = along;
    walk.prefix_max = along;
    for (std::size_t t = 1; t < count; ++t) {
      walk.prefix_min[t] = std::min(walk.prefix_min[t - 1], along[t]);
      walk.prefix_max[t] = std::max(walk.prefix_max[t - 1], along[t]);
    }
    walk.suffix_min = along;
    for (std::size_t t = count - 1; t-- > 0;) {
      walk.suffix_min[t] = std::min(walk.suffix_min[t + 1], along[t]);
    }
    walk.suffix_least_left.assign(count + 1, std::numeric_limits<std::size_t>::max());
    std::vector<std::size_t> nearest_left(count, 0);
    std::vector<std::size_t> rising;  // positions whose x rise strictly
    for (std::size_t t = 0; t < count; ++t) {
      while (!rising.empty() && !(along[rising.back()] < along[t])) {
        rising.pop_back();
      }
      nearest_left[t] = rising.empty() ? 0 : rising.back() + 1;
      rising.push_back(t);
    }
    for (std::size_t t = count; t-- > 0;) {
      walk.suffix_least_left[t] = std::min(walk.suffix_least_left[t + 1], nearest_left[t]);
    }
  }
  if (places_.empty()) {
    // The first walk kept: most pages keep none.
    glyph_index_.emplace(glyphIndex(items_, glyphs_, order_));
    walked_.assign(items_.size(), std::string::npos);
    places_.resize(items_.size());
  }
  for (std::size_t t = 0; t < count; ++t) {
    walked_[members[t]] = t;
  }
  const StepSearch search{items_, order_, *glyph_index_, joined_items_, walked_, vertical_};
  MembersSoFar so_far(vertical_);
  std::vector<bool> decided(count);
  for (std::size_t t = 0; t < count; ++t) {
    so_far.add(items_[members[t]].box);
    const std::optional<std::size_t> next =
        t + 1 < count ? std::optional<std::size_t>(members[t + 1]) : std::nullopt;
    decided[t] = decidedForAll(search, so_far, t, boxes[t], members[t], next);
  }
  for (const std::size_t member : members) {
    walked_[member] = std::string::npos;
  }
  walk.first_undecided.assign(count + 1, std::string::npos);
  for (std::size_t t = count; t-- > 0;) {
    walk.first_undecided[t] = decided[t] ? walk.first_undecided[t + 1] : t;
  }
  const std::size_t index = walks_.size();
  for (std::size_t t = 0; t < count; ++t) {
    places_[members[t]].push_back(Place{index, t});
  }
  walks_.push_back(std::move(walk));
}

void DroppedWalks::joined(std::size_t item) {
  joined_items_[item] = true;
  if (places_.empty()) {
    return;
  }
  for (const Place& place : places_[item]) {
    walks_[place.walk].joined.insert(place.position);
  }
}

bool DroppedWalks::follows(std::size_t index, std::size_t position,
                           const FragmentGroup& group) const {
  const Walk& walk = walks_[index];
  if (walk.joined.lower_bound(position) != walk.joined.end()) {
    return false;
  }
  for (std::size_t k = 0; k + 1 < group.members.size(); ++k) {
    for (const Place& place : places_[group.members[k]]) {
      if (place.walk == index && place.position > position) {
        return false;
      }
    }
  }
  return followsOnItsLine(walk, position, group) || followsWithin(walk, position, group);
}

bool DroppedWalks::followsOnItsLine(const Walk& walk, std::size_t position,
                                    const FragmentGroup& group) const {
  const double across_start = vertical_ ? group.box.x : group.box.y;
  const double across_size = vertical_ ? group.box.width : group.box.height;
  if (across_start != walk.across_start[position] || across_size != walk.across_size[position]) {
    return false;
  }
  if (vertical_) {
    // Tops fall strictly along a vertical walk, so its earlier members lie
    // below every top it still reaches: none can continue the group.
    return true;
  }
  const std::size_t last = walk.items.size() - 1;
  // The group looks no further left than the walk did; each later member
  // lies right of one before it from `position` on, so the group's left edge
  // never shuts it out; and the walk's earlier members lie left of it.
  if (!(group.box.x >= walk.prefix_min[position])) {
    return false;
  }
  if (position < last && walk.suffix_least_left[position + 1] < position + 1) {
    return false;
  }
  if (position > 0) {
    const double reach =
        position < last ? std::min(group.box.x, walk.suffix_min[position + 1]) : group.box.x;
    if (!(walk.prefix_max[position - 1] <= reach)) {
      return false;
    }
  }
  return true;
}

bool DroppedWalks::followsWithin(const Walk& walk, std::size_t position,
                                 const FragmentGroup& group) const {
  if (walk.first_undecided[position] != std::string::npos) {
    return false;
  }
  // Within the member's box across the line (the ranges of every later step
  // hold a little more, for rounding), and looking no further back than it.
  const SourceBox& member = items_[walk.items[position]].box;
  const double low = vertical_ ? group.box.x : group.box.y;
  const double size = vertical_ ? group.box.width : group.box.height;
  const double member_low = vertical_ ? member.x : member.y;
  const double member_high = member_low + (vertical_ ? member.width : member.height);
  const double slack = 1e-10 * (std::abs(member_low) + std::abs(member_high) + 1.0);
  return low >= member_low && low + size <= member_high + slack &&
         (vertical_ || group.box.x >= member.x);
}

std::optional<std::size_t> DroppedWalks::lostAt(const Walk& walk, std::size_t position,
                                                const NumberProspect& prospect) const {
  const std::size_t npos = std::string::npos;
  const std::size_t first_separator = firstAfter(walk.separators, position);
  std::size_t lost = npos;
  if (prospect.separators() == 1) {
    lost = first_separator;
  } else {
    if (first_separator != npos) {
      lost = firstAfter(walk.separators, first_separator);
    }
    // Integer digits count from the first that is not 0 up to a separator.
    std::size_t counted_from = position + 1;
    std::size_t still = NumberProspect::kLostDigits - prospect.significant();
    if (prospect.significant() == 0) {
      counted_from = firstAfter(walk.nonzero, position);
      still = NumberProspect::kLostDigits - 1;
    }
    if (counted_from != npos) {
      const std::size_t at = counted_from + still - (prospect.significant() == 0 ? 0 : 1);
      if (at < first_separator && at < walk.items.size()) {
        lost = std::min(lost, at);
      }
    }
  }
  if (lost == npos || lost >= walk.items.size()) {
    return std::nullopt;
  }
  return lost;
}

bool DroppedWalks::readsAsNumber(Walk& walk, std::size_t from) {
  const auto known = walk.reads.find(from);
  if (known != walk.reads.end()) {
    return known->second;
  }
  std::string text = isSeparator(walk.glyphs[from]) ? "0" : "";
  text.append(walk.glyphs, from);
  const bool reads = parsePositiveNumber(text).has_value();
  walk.reads.emplace(from, reads);
  return reads;
}

std::optional<DroppedWalks::Ending> DroppedWalks::end(const FragmentGroup& group,
                                                      const NumberProspect& prospect) {
  if (places_.empty()) {
    return std::nullopt;
  }
  const std::vector<Place>& places = places_[group.members.back()];
  if (places.empty()) {
    return std::nullopt;
  }
  const Place place = places.back();
  Walk& walk = walks_[place.walk];
  const std::size_t position = place.position;
  if (!follows(place.walk, position, group)) {
    return std::nullopt;
  }
  Ending ending;
  if (lostAt(walk, position, prospect)) {
    return ending;
  }
  const std::size_t last = walk.items.size() - 1;
  if (group.members.size() + (last - position) < 2) {
    return ending;
  }
  bool reads = false;
  if (group.text.find_first_not_of('0') == std::string::npos) {
    // Leading zeros change no number: read from the walk's first glyph that
    // is not 0, keeping one 0 before a separator. Every group that stands
    // on zeros of this walk reads the same text from there.
    const std::size_t from =
        std::min(firstAfter(walk.separators, position), firstAfter(walk.nonzero, position));
    if (from == std::string::npos) {
      return ending;  // zeros only
    }
    reads = readsAsNumber(walk, from);
  } else {
    reads = parsePositiveNumber(group.text + walk.glyphs.substr(position + 1)).has_value();
  }
  if (reads) {
    ending.more.assign(walk.items.begin() + static_cast<std::ptrdiff_t>(position) + 1,
                       walk.items.end());
    ending.dropped = false;
  }
  return ending;
}

}  // namespace ravo
