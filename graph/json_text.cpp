#include "graph/json_text.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "platform/utf8.h"

namespace ravo {
namespace {

using nlohmann::json;

// How many bytes after the start of the library's quote (the last string or
// number, or the start of the text) stay as they are: the quote comes after
// the message's own words, and the message is cut within this many bytes.
constexpr std::size_t kQuotedStretch = platform::kMaxQuotedBytes;

// What the library reads in place of a NUL outside a string: another control
// byte, which its lexer refuses wherever it meets one ("invalid literal").
constexpr char kNulStandIn = '\x01';
constexpr std::string_view kStandInShown = "<U+0001>";
constexpr std::string_view kNulShown = "<U+0000>";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What the library reads in place of one byte of the text as given.
enum class Step { keep, drop, space, stand_in };

// Follows the text as the library's lexer reads it, up to the lexer's first
// error: strings with their backslash escapes, and where a string or a number
// starts, where the lexer starts its quote afresh. Every digit counts as such
// a start, which only keeps more blanks than needed, and keeps as it is the
// blank that ends a number (the lexer puts it back, and its putting back a
// newline shows in the column it reports). Past kQuotedStretch bytes from
// that start, a run of blanks outside strings is shortened to its first
// blank, made a space. Blanks only separate tokens, so the library reads the
// same tokens, and its quote keeps its first kQuotedStretch bytes. A NUL
// outside a string becomes kNulStandIn.
class BlankRuns {
 public:
  Step next(char c) {
    const std::size_t at = at_++;
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      after_blank_ = false;
      return Step::keep;
    }
    const bool blank = isBlank(c);
    Step step = Step::keep;
    if (c == '"') {
      in_string_ = true;
      quote_start_ = at;
    } else if ((c >= '0' && c <= '9') || c == '-') {
      quote_start_ = at;
    } else if (c == '\0') {
      step = Step::stand_in;
    } else if (blank && at - quote_start_ >= kQuotedStretch) {
      if (after_blank_) {
        step = Step::drop;
      } else if (c != ' ') {
        step = Step::space;
      }
    }
    after_blank_ = blank;
    return step;
  }

 private:
  std::size_t at_ = 0;
  std::size_t quote_start_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool after_blank_ = false;
};

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

// Where the library says it stands after reading `read` bytes of `text`
// (past its end when it read the end too): lines from 1, the column being
// the bytes read since the last newline.
Position positionAfter(std::string_view text, std::size_t read) {
  const std::string_view seen = text.substr(0, std::min(read, text.size()));
  const std::size_t last_newline = seen.rfind('\n');
  return {static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n')) + 1,
          last_newline == std::string_view::npos ? read : read - last_newline - 1};
}

// The " at line <l>, column <c>" of a parse error's message: where it stands
// in the message and the two numbers; empty when the message has none.
struct QuotedPosition {
  std::size_t start = 0;
  std::size_t length = 0;
  Position position;
};

bool readNumber(std::string_view text, std::size_t& at, std::size_t& number) {
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), number);
  if (error != std::errc()) return false;
  at = static_cast<std::size_t>(end - text.data());
  return true;
}

std::optional<QuotedPosition> findPosition(std::string_view message) {
  static constexpr std::string_view kLine = " at line ";
  static constexpr std::string_view kColumn = ", column ";
  QuotedPosition found;
  found.start = message.find(kLine);
  if (found.start == std::string_view::npos) return std::nullopt;
  std::size_t at = found.start + kLine.size();
  if (!readNumber(message, at, found.position.line)) return std::nullopt;
  if (message.substr(at, kColumn.size()) != kColumn) return std::nullopt;
  at += kColumn.size();
  if (!readNumber(message, at, found.position.column)) return std::nullopt;
  found.length = at - found.start;
  return found;
}

// The text the library reads: the text as given, or its copy with long runs
// of blanks shortened and NULs outside strings replaced.
class LibraryText {
 public:
  explicit LibraryText(std::string_view text) : given_(text), read_(text) {
    BlankRuns runs;
    std::size_t copied = 0;  // bytes of the given text that the copy covers
    for (std::size_t at = 0; at < text.size(); ++at) {
      const Step step = runs.next(text[at]);
      if (step == Step::keep) continue;
      copy_.append(text.substr(copied, at - copied));
      copied = at + 1;
      copied_ = true;
      if (step == Step::space) copy_ += ' ';
      if (step == Step::stand_in) copy_ += kNulStandIn;
    }
    if (copied_) {
      copy_.append(text.substr(copied));
      read_ = copy_;
    }
  }

  LibraryText(const LibraryText&) = delete;
  LibraryText& operator=(const LibraryText&) = delete;

  std::string_view read() const { return read_; }

  // The library's message as it reads for the text as given: the line and
  // column of that text, and a NUL shown as the NUL it is.
  std::string messageFor(const json::parse_error& error) const {
    std::string message = error.what();
    if (!copied_) return message;
    const std::optional<QuotedPosition> quoted = findPosition(message);
    if (!quoted) return message;
    const std::size_t given_read = givenOffset(error.byte);
    Position position = positionAfter(given_, given_read);
    // Where the library put back a newline that ended a number, it counts
    // column 0, not what it read; it put back the same newline in the text
    // as given, which keeps every blank right after a digit.
    if (quoted->position.column != positionAfter(read_, error.byte).column) position.column = 0;
    message.replace(quoted->start, quoted->length,
                    " at line " + std::to_string(position.line) + ", column " +
                        std::to_string(position.column));
    // A NUL read last was read as its stand-in, the last byte the message
    // quotes (a control byte the text itself holds would have ended the read).
    if (given_read >= 1 && given_read <= given_.size() && given_[given_read - 1] == '\0') {
      const std::size_t shown = message.rfind(kStandInShown);
      if (shown != std::string::npos) message.replace(shown, kStandInShown.size(), kNulShown);
    }
    return message;
  }

 private:
  // The bytes of the text as given that the library had read after reading
  // `read` bytes of its copy (the end read counts one, as the library counts
  // it). Walks the text again: an error is rare, and a map of the dropped
  // runs could be as long as the text.
  std::size_t givenOffset(std::size_t read) const {
    if (read == 0) return 0;
    BlankRuns runs;
    std::size_t emitted = 0;
    for (std::size_t at = 0; at < given_.size(); ++at) {
      if (runs.next(given_[at]) != Step::drop && ++emitted == read) return at + 1;
    }
    return given_.size() + (read - emitted);
  }

  std::string_view given_;
  bool copied_ = false;
  std::string copy_;
  std::string_view read_;
};

// Follows the parse without keeping anything: the depth of open containers
// and the number of values seen. Refuses by throwing, which ends the parse
// at the value that broke a limit; a syntax error is thrown as the library
// made it.
class ShapeCounter {
 public:
  explicit ShapeCounter(const JsonRefusals& refusals) : refusals_(refusals) {}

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
    throw error;
  }

 private:
  bool open() {
    if (depth_ >= kMaxJsonNesting) throw std::invalid_argument(refusals_.too_deep);
    ++depth_;
    return value();
  }
  bool close() {
    --depth_;
    return true;
  }
  bool value() {
    if (++values_ > kMaxJsonValues) throw std::invalid_argument(refusals_.too_many);
    return true;
  }

  const JsonRefusals& refusals_;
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
      if (++depth > kMaxJsonNesting) return true;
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
    if (values > static_cast<long long>(kMaxJsonValues)) return true;
  }
  return false;
}

json parse(std::string_view text, const JsonRefusals* refusals) {
  const LibraryText library_text(text);
  const std::string_view prefix =
      refusals != nullptr ? std::string_view(refusals->syntax_prefix) : std::string_view();
  try {
    if (refusals != nullptr && mayBreakALimit(library_text.read())) {
      // The counter throws at the first fault in the text, a broken limit or
      // a syntax error, so the parse runs to the end only of a text that
      // breaks neither (the quick look may count a key too many).
      ShapeCounter counter(*refusals);
      json::sax_parse(library_text.read(), &counter, json::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
    }
    // Inside both limits up to its first syntax error, if it has one. The
    // library's plain parser builds it in linear time (its callback form
    // searches an array again after each object it ends).
    return json::parse(library_text.read(), nullptr, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const json::parse_error& error) {
    throw JsonSyntaxError(std::string(prefix) +
                          platform::quoteLibraryText(library_text.messageFor(error)));
  } catch (const json::exception& error) {
    throw JsonSyntaxError(std::string(prefix) + platform::quoteLibraryText(error.what()));
  }
}

}  // namespace

json parseJsonText(std::string_view text) { return parse(text, nullptr); }

json parseLimitedJsonText(std::string_view text, const JsonRefusals& refusals) {
  return parse(text, &refusals);
}

}  // namespace ravo
