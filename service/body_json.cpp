#include "service/body_json.h"

#include "platform/utf8.h"

namespace ravo {
namespace {

// Follows the parse without keeping anything: the depth of open containers
// and the number of values seen. Refuses by throwing, which ends the parse
// at the value that broke a limit.
class BodyShapeCounter {
 public:
  using json = nlohmann::json;
  explicit BodyShapeCounter(const BodyJsonRefusals& refusals) : refusals_(refusals) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t) { return value(); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(); }
  bool string(json::string_t&) { return value(); }
  bool binary(json::binary_t&) { return value(); }
  bool key(json::string_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw BodyJsonSyntaxError(refusals_.syntax_prefix + platform::toValidUtf8(error.what()));
  }

 private:
  bool open() {
    if (depth_ >= kMaxBodyJsonNesting) throw std::invalid_argument(refusals_.too_deep);
    ++depth_;
    return value();
  }
  bool close() {
    --depth_;
    return true;
  }
  bool value() {
    if (++values_ > kMaxBodyJsonValues) throw std::invalid_argument(refusals_.too_many);
    return true;
  }

  const BodyJsonRefusals& refusals_;
  int depth_ = 0;
  std::size_t values_ = 0;
};

bool isTokenEnd(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
      return true;
    default:
      return false;
  }
}

// A quick look at the text that tells whether it may break a limit: it
// follows only brackets, string quotes and the runs between them, and checks
// no syntax. On the part of any text that a JSON parser reads before its
// first syntax error, the look's depth equals the parser's and its count is
// never lower (each container, string and run of other bytes counts one; a
// ':' takes back the key before it). So when it finds no limit broken, the
// parser would find none before its first syntax error either. It runs at
// memory speed, where the library's lexer, counting alone, costs as much as
// building the document.
bool mayBreakALimit(std::string_view text) {
  long long depth = 0;
  long long values = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == ':') {
      --values;
      ++at;
    } else if (c == ']' || c == '}') {
      --depth;
      ++at;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxBodyJsonNesting) return true;
      ++values;
      ++at;
    } else if (c == '"') {
      ++values;
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
      }
      ++at;
    } else if (isTokenEnd(c)) {
      ++at;
    } else {
      ++values;
      while (at < text.size() && !isTokenEnd(text[at])) ++at;
    }
    if (values > static_cast<long long>(kMaxBodyJsonValues)) return true;
  }
  return false;
}

}  // namespace

nlohmann::json parseBodyJson(std::string_view body, const BodyJsonRefusals& refusals) {
  try {
    if (mayBreakALimit(body)) {
      // The counter throws at the first fault in the text, a broken limit or
      // a syntax error, so the parse runs to the end only of a body that
      // breaks neither (the quick look may count a key too many).
      BodyShapeCounter counter(refusals);
      nlohmann::json::sax_parse(body, &counter, nlohmann::json::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false);
    }
    // Inside both limits up to its first syntax error, if it has one. The
    // library's plain parser builds it in linear time (its callback form
    // searches an array again after each object it ends).
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& error) {
    throw BodyJsonSyntaxError(refusals.syntax_prefix + platform::toValidUtf8(error.what()));
  }
}

}  // namespace ravo
