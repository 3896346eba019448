#pragma once
// The one reader of the JSON request bodies (job submission, completion
// decision, pilot submission and pilot review).
//
// A body may be nested at most kMaxBodyJsonNesting containers deep and hold
// at most kMaxBodyJsonValues values (each object, array, string, number,
// true, false and null counts one; object keys do not). Both are counted
// before anything is built, by passes that keep nothing of the body, so a
// hostile body is refused while the parser holds at most about twice the
// text it has read (the JSON library's lexer keeps a run of brackets, commas
// and blanks), where a built document of 32 MiB of "[" costs gigabytes, and
// so does one of a million empty objects. Only a body inside both limits is
// then built.
//
// Reentrant; touches only its arguments.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ravo {

inline constexpr int kMaxBodyJsonNesting = 16;
inline constexpr std::size_t kMaxBodyJsonValues = 1000000;

// A route's own words for the three ways a body can be refused.
struct BodyJsonRefusals {
  std::string too_deep;       // a container opened below kMaxBodyJsonNesting others
  std::string too_many;       // a value past kMaxBodyJsonValues
  std::string syntax_prefix;  // put before the JSON library's message
};

// A body that is not JSON. Still an std::invalid_argument, so routes that
// refuse it like any other bad body need not tell it apart.
class BodyJsonSyntaxError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Parses a body as JSON (sorted keys, no comments) in time linear in its
// length. The first fault in the text decides: a container too deep or a
// value too many throws std::invalid_argument with the route's text; a
// syntax error throws BodyJsonSyntaxError with `syntax_prefix` followed by
// the JSON library's message, made valid UTF-8 (it quotes the body's
// bytes), so every refusal can be answered as JSON.
nlohmann::json parseBodyJson(std::string_view body, const BodyJsonRefusals& refusals);

}  // namespace ravo
