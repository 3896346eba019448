/*
 * Low-level checks that the format readers put together. Each takes a parsed value and a context
 * and either returns the checked field or throws through throwContextError, so every message has
 * the "<context>: <message>" shape. Callers run requireExactKeys first, because requireNumberField
 * needs its key to be present.
 */
#include "graph/json_checks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ravo {

void throwContextError(std::string_view context, std::string_view message) {
  std::string text;
  text.reserve(context.size() + 2 + message.size());
  text.append(context).append(": ").append(message);
  throw std::invalid_argument(text);
}

void requireExactKeys(const nlohmann::json& value, std::initializer_list<std::string_view> required,
                      std::initializer_list<std::string_view> allowed, std::string_view context) {
  if (!value.is_object()) throwContextError(context, "expected an object");
  for (std::string_view key : required) {
    if (!value.contains(key)) {
      throwContextError(context, "missing required field '" + std::string(key) + "'");
    }
  }
  // Keys come in the object's own ascending order, so with several unknown keys the
  // bytewise-smallest one is reported.
  for (const auto& item : value.items()) {
    const std::string& key = item.key();
    if (std::find(allowed.begin(), allowed.end(), std::string_view(key)) == allowed.end()) {
      throwContextError(context, "unknown field '" + key + "'");
    }
  }
}

std::string requireNonEmptyString(const nlohmann::json& object, std::string_view key,
                                  std::string_view context) {
  const std::string quoted = "field '" + std::string(key) + "'";
  // A non-object and an absent key report the same "must be a string" as a wrong type. The
  // emptiness check runs only on a string.
  if (!object.is_object()) throwContextError(context, quoted + " must be a string");
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    throwContextError(context, quoted + " must be a string");
  }
  std::string text = found->get<std::string>();
  if (text.empty()) throwContextError(context, quoted + " must not be empty");
  return text;
}

double requireNumberField(const nlohmann::json& object, std::string_view key,
                          std::string_view context) {
  const nlohmann::json& value = object.at(std::string(key));
  double number = 0.0;
  // Unsigned is tested first because the library's integer test is also true for unsigned values.
  // The largest uint64 becomes its nearest double, 2^64.
  if (value.is_number_unsigned()) {
    number = static_cast<double>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    number = static_cast<double>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    number = value.get<double>();
  } else {
    throwContextError(context, "field '" + std::string(key) + "' must be a number");
  }
  // Parsed text cannot hold infinity or NaN, so these arrive only in documents built in code.
  if (!std::isfinite(number)) {
    throwContextError(context, "field '" + std::string(key) + "' must be finite");
  }
  return number;
}

bool isSafeIdentifier(std::string_view text) {
  // The test works on bytes, so any non-ASCII byte, such as part of a UTF-8 letter, fails. The
  // length limit counts bytes too.
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace ravo
