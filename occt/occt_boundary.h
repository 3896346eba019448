#pragma once
// Every call into OCCT goes through this boundary: OCCT's Standard_Failure does
// not derive from std::exception, so one escaping a worker thread or main would
// terminate the whole process.

#include <Standard_Failure.hxx>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace ravo {

// "OCCT <exception type>: <message>".
std::string describeOcctFailure(const Standard_Failure& failure);

// Runs `body` and turns any Standard_Failure it raises into std::runtime_error
// with describeOcctFailure's text. Our own exceptions pass through unchanged.
template <class Body>
decltype(auto) guardOcct(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const Standard_Failure& failure) {
    throw std::runtime_error(describeOcctFailure(failure));
  }
}

// Process start-up for both programs: removes OCCT's standard-output printers
// (standard output carries only the system's own lines) and initialises the
// STEP controller, without which the schema setting is refused. Safe to call
// more than once and from several threads; the work is done once.
void initializeOcct();

// The STEP translator keeps process-wide state (static parameters, controller,
// product counter). Hold this mutex around every STEP write, read and every
// later edit of a written STEP file. Not recursive.
std::mutex& stepMutex();

}  // namespace ravo
