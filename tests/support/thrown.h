#pragma once
// The exception a call throws, for tests that pin an error's type and full
// text. Failures are reported through GoogleTest's non-fatal assertions, so
// these run inside a test body (or a helper it calls), on any thread.

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace ravo::test_support {

namespace detail {

inline std::string readableTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// Called from inside a catch-all handler: describes what is in flight.
inline std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& error) {
    return readableTypeName(typeid(error)) + " (" + error.what() + ")";
  } catch (...) {
    return "an exception of a type outside std::exception";
  }
}

}  // namespace detail

// Runs `call`, which must throw Expected or a type derived from it, and hands
// the caught exception to `inspect`. When nothing or something else is
// thrown, the calling test fails and `inspect` does not run.
template <typename Expected, typename Call, typename Inspect>
void inspectThrown(Call&& call, Inspect&& inspect) {
  const std::string expected = detail::readableTypeName(typeid(Expected));
  try {
    std::forward<Call>(call)();
  } catch (const Expected& error) {
    std::forward<Inspect>(inspect)(error);
    return;
  } catch (...) {
    ADD_FAILURE() << "expected " << expected << ", caught " << detail::describeCurrentException();
    return;
  }
  ADD_FAILURE() << "expected " << expected << ", nothing was thrown";
}

// The what() of the Expected exception that `call` throws. Nothing thrown,
// or another type thrown, fails the calling test and yields a text that no
// message of the system equals.
template <typename Expected, typename Call>
std::string thrownMessage(Call&& call) {
  std::string message = "(no " + detail::readableTypeName(typeid(Expected)) + " thrown)";
  inspectThrown<Expected>(std::forward<Call>(call),
                          [&message](const Expected& error) { message = error.what(); });
  return message;
}

// For tables whose rows mix accepted and refused inputs and pin the kind of
// each refusal: "ok" when `call` returns, else "<kind>: <what()>", where kind
// is the first of invalid_argument, logic_error, filesystem_error,
// runtime_error and exception that the thrown type derives from. Anything
// outside std::exception fails the calling test.
inline std::string outcomeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& error) {
    return std::string("invalid_argument: ") + error.what();
  } catch (const std::logic_error& error) {
    return std::string("logic_error: ") + error.what();
  } catch (const std::filesystem::filesystem_error& error) {
    return std::string("filesystem_error: ") + error.what();
  } catch (const std::runtime_error& error) {
    return std::string("runtime_error: ") + error.what();
  } catch (const std::exception& error) {
    return std::string("exception: ") + error.what();
  } catch (...) {
    ADD_FAILURE() << "caught " << detail::describeCurrentException();
    return "(non-standard exception)";
  }
  return "ok";
}

}  // namespace ravo::test_support
