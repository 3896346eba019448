#include "intake/vector/dropped_walks.h"

#include <algorithm>
#include <limits>

#include "intake/vector/dimension_notation.h"

namespace ravo {
namespace {

bool isSeparator(char glyph) { return glyph == '.' || glyph == ','; }

// The first entry of an ascending list that is after `position`, or npos.
std::size_t firstAfter(const std::vector<std::size_t>& positions, std::size_t position) {
  const auto at = std::upper_bound(positions.begin(), positions.end(), position);
  return at == positions.end() ? std::string::npos : *at;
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
                           const std::vector<std::string>& glyphs, bool vertical)
    : items_(items),
      glyphs_(glyphs),
      vertical_(vertical),
      places_(items.size()),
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
  const std::size_t index = walks_.size();
  for (std::size_t t = 0; t < count; ++t) {
    places_[members[t]].push_back(Place{index, t});
  }
  walks_.push_back(std::move(walk));
}

void DroppedWalks::joined(std::size_t item) {
  for (const Place& place : places_[item]) {
    walks_[place.walk].joined.insert(place.position);
  }
}

bool DroppedWalks::follows(std::size_t index, std::size_t position,
                           const FragmentGroup& group) const {
  const Walk& walk = walks_[index];
  const double across_start = vertical_ ? group.box.x : group.box.y;
  const double across_size = vertical_ ? group.box.width : group.box.height;
  if (across_start != walk.across_start[position] || across_size != walk.across_size[position]) {
    return false;
  }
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
