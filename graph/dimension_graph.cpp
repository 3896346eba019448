/*
 * Maps each graph enum to its text name by indexing a fixed array with the enum's numeric value.
 * Because of that, each array's order must follow the enum's declared values.
 */
#include "graph/dimension_graph.h"

#include <array>
#include <stdexcept>

namespace ravo {
namespace {

template <std::size_t N, typename Enum>
std::string_view nameOf(const std::array<std::string_view, N>& names, Enum value,
                        const char* unknownMessage) {
  // The value is taken as its underlying uint32, so any out-of-range value fails the bounds test
  // and throws instead of reading past the array. For example, PartClass cast from 9, with N = 2,
  // throws.
  const auto index = static_cast<std::uint32_t>(value);
  if (index >= N) throw std::logic_error(unknownMessage);
  return names[index];
}

}  // namespace

std::string_view partClassName(PartClass value) {
  static constexpr std::array<std::string_view, 2> names{"prismatic", "revolve"};
  return nameOf(names, value, "Unknown PartClass value");
}

std::string_view viewTypeName(ViewType value) {
  static constexpr std::array<std::string_view, 4> names{"front", "top", "side", "section"};
  return nameOf(names, value, "Unknown ViewType value");
}

std::string_view entityTypeName(EntityType value) {
  static constexpr std::array<std::string_view, 3> names{"line", "arc", "circle"};
  return nameOf(names, value, "Unknown EntityType value");
}

std::string_view constraintTypeName(ConstraintType value) {
  static constexpr std::array<std::string_view, 8> names{"distance",      "diameter",   "radius",
                                                         "angle",         "coincident", "parallel",
                                                         "perpendicular", "symmetric"};
  return nameOf(names, value, "Unknown ConstraintType value");
}

}  // namespace ravo
