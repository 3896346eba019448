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

}  // namespace

nlohmann::json parseBodyJson(std::string_view body, const BodyJsonRefusals& refusals) {
  BodyShapeCounter counter(refusals);
  try {
    // The counter throws on every syntax error, so the parse runs to the end
    // of a body it accepts.
    nlohmann::json::sax_parse(body, &counter, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    // The same text, now known to be valid and inside both limits. The
    // library's plain parser builds it in linear time (its callback form
    // searches an array again after each object it ends).
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& error) {
    throw BodyJsonSyntaxError(refusals.syntax_prefix + platform::toValidUtf8(error.what()));
  }
}

}  // namespace ravo
