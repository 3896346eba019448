#pragma once
// The "Agent-Reader v2" reader response: the readings of one drawing's
// dimension values, as served by the reader providers and stored by the
// pilot workflow. Plain values throughout: copied and moved freely.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/dimension_graph.h"

namespace ravo {

// Numeric values are fixed. `operator_confirmed` is made only in memory by
// the operator review; a parsed document never carries it.
enum class ReadingOrigin : std::uint32_t {
  source_text = 0,
  inferred = 1,
  unreadable = 2,
  operator_confirmed = 3,
};

struct DimensionReading {
  std::string constraint_id;
  // Absent exactly when the origin is `unreadable`; finite when present,
  // with no sign or range condition.
  std::optional<double> value;
  double confidence = 0.0;  // finite, in [0, 1]
  ReadingOrigin origin = ReadingOrigin::source_text;
  SourceBox source_bbox;
};

struct AgentReaderResponse {
  std::string drawing_id;
  // Empty in every parsed document; only the binder fills it with the graph
  // that it built.
  std::optional<DimensionGraph> dimension_graph;
  // Document order; constraint ids are unique.
  std::vector<DimensionReading> readings;
  // Non-empty texts from the reader about what it could not do.
  std::vector<std::string> errors;
};

// Parses one whole document (see parseJsonText). `name` only labels the
// failure, which is always std::runtime_error "Agent-Reader v2 response
// '<name>' is invalid: <reason>", in valid UTF-8 (a syntax error's quote of
// the text is made so).
AgentReaderResponse parseAgentReaderResponse(std::string_view text, std::string_view name);

// parseAgentReaderResponse of a document a reader wrote, under the limits of
// parseLimitedJsonText (a response needs four levels): past them the text is
// refused before any document is built, with std::runtime_error
// "Agent-Reader v2 response '<name>' is invalid JSON: nesting deeper than 16
// levels" / "... is invalid JSON: more than 1000000 values". The system's
// own stored candidates are read without the limits: a page of many
// dimensions may hold more.
AgentReaderResponse parseLimitedAgentReaderResponse(std::string_view text, std::string_view name);

// The document parseAgentReaderResponse reads back: "drawing_id",
// "dimension_graph" (always null: a bound graph is stored on its own),
// "readings", "errors", in that order.
nlohmann::ordered_json agentReaderResponseJson(const AgentReaderResponse& response);

// JSON name of an origin; an out-of-range value throws std::logic_error
// "Unknown ReadingOrigin value".
std::string_view readingOriginName(ReadingOrigin origin);

}  // namespace ravo
