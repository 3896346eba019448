/*
 * Pins the behaviour of the exception helpers, using EXPECT_NONFATAL_FAILURE so that the failures
 * they are meant to report are captured and matched instead of failing this suite. Success cases
 * show that a derived type matches its base, and failure cases check both the reported text and
 * the fallback value returned.
 */
#include "tests/support/thrown.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ravo::test_support {
namespace {

// Carries a field beyond its text, so the tests can show that inspectThrown hands over the caught
// object itself.
class OwnError : public std::runtime_error {
 public:
  OwnError(const std::string& text, int code) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

TEST(ThrownMessage, IsTheTextOfTheExpectedTypeOrOneDerivedFromIt) {
  EXPECT_EQ(thrownMessage<std::invalid_argument>([] { throw std::invalid_argument("bad x"); }),
            "bad x");
  EXPECT_EQ(thrownMessage<std::logic_error>([] { throw std::invalid_argument("derived"); }),
            "derived");
  EXPECT_EQ(thrownMessage<std::exception>([] { throw OwnError("own", 3); }), "own");
}

TEST(ThrownMessage, NothingThrownFailsTheTest) {
  std::string message;
  EXPECT_NONFATAL_FAILURE(message = thrownMessage<std::runtime_error>([] {}),
                          "expected std::runtime_error, nothing was thrown");
  // The fallback names the expected type, so a test that compares it with a real message fails
  // instead of matching.
  EXPECT_EQ(message, "(no std::runtime_error thrown)");
}

TEST(ThrownMessage, AnotherTypeFailsTheTestAndNamesWhatCame) {
  std::string message;
  EXPECT_NONFATAL_FAILURE(
      message = thrownMessage<std::invalid_argument>([] { throw std::runtime_error("io"); }),
      "expected std::invalid_argument, caught std::runtime_error (io)");
  EXPECT_EQ(message, "(no std::invalid_argument thrown)");
  // A base class is not the derived type that was asked for.
  EXPECT_NONFATAL_FAILURE(
      thrownMessage<std::invalid_argument>([] { throw std::logic_error("logic"); }),
      "caught std::logic_error (logic)");
  // An int has no what(), so all the failure can say is that the thrown type lies outside
  // std::exception.
  EXPECT_NONFATAL_FAILURE(thrownMessage<std::exception>([] { throw 7; }),
                          "caught an exception of a type outside std::exception");
}

TEST(InspectThrown, HandsOverTheCaughtObjectAndOnlyThen) {
  int code = 0;
  inspectThrown<OwnError>([] { throw OwnError("x", 42); },
                          [&code](const OwnError& error) { code = error.code(); });
  EXPECT_EQ(code, 42);

  bool inspected = false;
  EXPECT_NONFATAL_FAILURE(
      inspectThrown<OwnError>([] {}, [&inspected](const OwnError&) { inspected = true; }),
      "nothing was thrown");
  EXPECT_NONFATAL_FAILURE(
      inspectThrown<OwnError>([] { throw std::runtime_error("plain"); },
                              [&inspected](const OwnError&) { inspected = true; }),
      "caught std::runtime_error (plain)");
  // Neither failing call set the flag, so inspect runs only when the expected type was caught.
  EXPECT_FALSE(inspected);
}

TEST(OutcomeOf, NamesTheMostSpecificKind) {
  const std::filesystem::filesystem_error missing(
      "f", std::make_error_code(std::errc::no_such_file_or_directory));
  // out_of_range reports as logic_error because only invalid_argument is tried first.
  // filesystem_error is tried before runtime_error, its base. system_error and OwnError fall to
  // runtime_error, and bad_alloc, which derives from none of these, falls to exception.
  const struct {
    std::function<void()> call;
    std::string expected;
  } cases[] = {
      {[] {}, "ok"},
      {[] { throw std::invalid_argument("a"); }, "invalid_argument: a"},
      {[] { throw std::out_of_range("b"); }, "logic_error: b"},
      {[] { throw std::logic_error("c"); }, "logic_error: c"},
      {[] { throw std::system_error(std::make_error_code(std::errc::io_error), "d"); },
       "runtime_error: d: " + std::make_error_code(std::errc::io_error).message()},
      {[&] { throw missing; }, std::string("filesystem_error: ") + missing.what()},
      {[] { throw OwnError("e", 1); }, "runtime_error: e"},
      {[] { throw std::bad_alloc(); }, "exception: std::bad_alloc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcomeOf(c.call), c.expected);
  }
}

TEST(OutcomeOf, ANonStandardExceptionFailsTheTest) {
  std::string outcome;
  EXPECT_NONFATAL_FAILURE(outcome = outcomeOf([] { throw 1; }),
                          "caught an exception of a type outside std::exception");
  EXPECT_EQ(outcome, "(non-standard exception)");
}

}  // namespace
}  // namespace ravo::test_support
