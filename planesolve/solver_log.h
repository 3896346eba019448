#pragma once
// Log output of the solver. Whether anything is written is decided by the
// caller from its System's `logLevel`; these only write.

#include <sstream>
#include <string>

namespace GCS {

// The process-wide sink for structured listings (QR summaries, constraint
// groups). Created on first use (thread-safe); each call writes its whole
// text in one piece to the standard buffered log stream (standard error).
class SolverLog {
 public:
  void write(const std::string& text);
};

SolverLog& solverLog();

// Concatenates the parts as the standard streams format them by default.
template <typename... Parts>
std::string logText(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// printf-style output straight to standard error.
void logToStderr(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace GCS
