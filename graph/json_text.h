#pragma once
// The one reader of JSON text from outside the process: request bodies,
// graph files and the files of the reader providers.
//
// Every byte of the text counts: a NUL byte outside a string is a syntax
// error like any other control byte, where the JSON library would take it
// for the end of the text. A text that is not JSON is refused with the
// library's own message, cut as platform::quoteLibraryText cuts it, and that
// refusal costs no more than reading the text: the library quotes everything
// it read since the last string or number, eight bytes for each control
// byte, so it is never handed a long run of blanks there (the document it
// reads is the same, and the message keeps the position in the text as
// given).
//
// Reentrant; touches only its arguments.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ravo {

// A limited text may be nested at most kMaxJsonNesting containers deep and
// hold at most kMaxJsonValues values (each object, array, string, number,
// true, false and null counts one; object keys do not). Both are counted
// before anything is built, by passes that keep nothing of the text, so a
// hostile text is refused while the parser holds little more than the text
// it has read, where a built document of 32 MiB of "[" costs gigabytes, and
// so does one of a million empty objects.
inline constexpr int kMaxJsonNesting = 16;
inline constexpr std::size_t kMaxJsonValues = 1000000;

// A caller's own words for the three ways a limited text can be refused.
struct JsonRefusals {
  std::string too_deep;       // a container opened below kMaxJsonNesting others
  std::string too_many;       // a value past kMaxJsonValues
  std::string syntax_prefix;  // put before the JSON library's message
};

// A text that is not JSON. Still an std::invalid_argument, so callers that
// refuse it like any other bad input need not tell it apart.
class JsonSyntaxError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Parses the whole text as one JSON value (sorted keys, no comments). A
// syntax error, or a number beyond the double range, throws JsonSyntaxError
// whose text is the library's message, quoted through
// platform::quoteLibraryText (valid UTF-8: it quotes the text's bytes).
nlohmann::json parseJsonText(std::string_view text);

// parseJsonText under the limits, in time linear in the text's length. The
// first fault in the text decides: a container too deep or a value too many
// throws std::invalid_argument with the caller's text; a syntax error throws
// JsonSyntaxError with `syntax_prefix` followed by the quoted message.
nlohmann::json parseLimitedJsonText(std::string_view text, const JsonRefusals& refusals);

}  // namespace ravo
