#pragma once
// The solver reports counts and indices as 32-bit ints; a value beyond that
// range is refused rather than silently wrapped.

#include <climits>
#include <cstddef>
#include <stdexcept>

namespace GCS {

// Returns `value` as int, or throws std::overflow_error(message) when it is
// greater than INT_MAX.
inline int checkedInt(std::size_t value, const char* message) {
  if (value > static_cast<std::size_t>(INT_MAX)) {
    throw std::overflow_error(message);
  }
  return static_cast<int>(value);
}

}  // namespace GCS
