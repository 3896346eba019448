#pragma once
// Strict JSON field checks shared by every parser of the system's formats.
// They read nlohmann's sorted-key `json`, whose objects iterate in ascending
// bytewise key order; every failure is std::invalid_argument
// "<context>: <message>".

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ravo {

[[noreturn]] void throwContextError(std::string_view context, std::string_view message);

// Checks, stopping at the first failure: an object; every required key in
// list order; every object key (bytewise order) among the allowed ones.
// Callers repeat the required keys in the allowed list.
void requireExactKeys(const nlohmann::json& value, std::initializer_list<std::string_view> required,
                      std::initializer_list<std::string_view> allowed, std::string_view context);

// Returns the string unchanged (no trimming).
std::string requireNonEmptyString(const nlohmann::json& object, std::string_view key,
                                  std::string_view context);

// Ids and file names taken from clients or disk (job, drawing, decision and
// entity ids): 1 to 128 characters of A-Z, a-z, 0-9, '.', '-', '_'.
bool isSafeIdentifier(std::string_view text);

// The key must be present (checked first with requireExactKeys); an absent
// key raises the JSON library's own out-of-range error.
double requireNumberField(const nlohmann::json& object, std::string_view key,
                          std::string_view context);

}  // namespace ravo
