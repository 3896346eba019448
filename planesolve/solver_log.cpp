/*
 * Writes solver log text to standard error, either as whole strings through std::clog, flushed on
 * each call by one shared static sink, or as printf-formatted output.
 */
#include "planesolve/solver_log.h"

#include <cstdarg>
#include <cstdio>
#include <iostream>

namespace GCS {

void SolverLog::write(const std::string& text) {
  std::clog.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::clog.flush();
}

SolverLog& solverLog() {
  static SolverLog log;
  return log;
}

void logToStderr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace GCS
