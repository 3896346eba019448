/*
 * Turns reader JSON into an AgentReaderResponse, refusing any document that strays from a strict
 * shape, and writes a response back as JSON. A document must have exactly four root keys, with
 * dimension_graph null. Each reading must have exactly its five keys, a unique constraint_id, a
 * confidence in [0, 1], a value that is null exactly when the origin is unreadable, and a finite
 * box with non-negative size. Any failure met while reading the document is rethrown as
 * runtime_error, its text prefixed with the response name. The limited variant also hands limit
 * messages to the JSON parser. Output writes the same four keys in a fixed order.
 */
#include "intake/reader/agent_reader_response.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "graph/json_checks.h"
#include "graph/json_text.h"

namespace ravo {

namespace {

using nlohmann::json;

ReadingOrigin parseOrigin(const std::string& text) {
  if (text == "source_text") return ReadingOrigin::source_text;
  if (text == "inferred") return ReadingOrigin::inferred;
  if (text == "unreadable") return ReadingOrigin::unreadable;
  if (text == "operator_confirmed") return ReadingOrigin::operator_confirmed;
  // Matching is exact, so any other spelling or case is refused, with the text quoted.
  throw std::invalid_argument("Unknown VLM reading origin '" + text + "'");
}

SourceBox parseSourceBox(const json& value, const std::string& context) {
  // Only the count and type are checked here. x and y may be negative, and a zero width or height
  // passes.
  if (!value.is_array() || value.size() != 4) {
    throwContextError(context, "expected [x, y, width, height]");
  }
  double parts[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!value[i].is_number()) throwContextError(context, "all components must be numbers");
    parts[i] = value[i].get<double>();
    if (!std::isfinite(parts[i])) throwContextError(context, "all components must be finite");
  }
  if (parts[2] < 0.0 || parts[3] < 0.0) {
    throwContextError(context, "width and height must be non-negative");
  }
  return SourceBox{parts[0], parts[1], parts[2], parts[3]};
}

DimensionReading parseReading(const json& element, const std::string& context) {
  requireExactKeys(element, {"constraint_id", "value", "confidence", "origin", "source_bbox"},
                   {"constraint_id", "value", "confidence", "origin", "source_bbox"}, context);
  DimensionReading reading;
  reading.constraint_id = requireNonEmptyString(element, "constraint_id", context);
  // The origin is parsed before confidence and value, so an unknown origin is reported ahead of
  // their faults.
  reading.origin = parseOrigin(requireNonEmptyString(element, "origin", context));

  const json& confidence = element.at("confidence");
  if (!confidence.is_number()) throwContextError(context, "confidence must be a number");
  reading.confidence = confidence.get<double>();
  // Both ends are included: 0.0 and 1.0 are accepted.
  if (!std::isfinite(reading.confidence) || reading.confidence < 0.0 || reading.confidence > 1.0) {
    throwContextError(context, "confidence must be finite and in [0, 1]");
  }

  const json& value = element.at("value");
  // JSON integers count as numbers too and are read as doubles.
  if (value.is_number()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) throwContextError(context, "value must be finite");
    reading.value = number;
  } else if (!value.is_null()) {
    throwContextError(context, "value must be a number or null");
  }

  // Origin and value must agree: an unreadable reading with 12.5 is refused here, and a
  // source_text reading with null is refused by the next check.
  if (reading.origin == ReadingOrigin::unreadable && reading.value.has_value()) {
    throwContextError(context, "unreadable readings must have a null value");
  }
  if (reading.origin != ReadingOrigin::unreadable && !reading.value.has_value()) {
    throwContextError(context, "readable readings must have a numeric value");
  }

  // A nested context such as readings[2].source_bbox names the failing reading in the message.
  reading.source_bbox = parseSourceBox(element.at("source_bbox"), context + ".source_bbox");
  return reading;
}

AgentReaderResponse responseFromDocument(const json& root) {
  requireExactKeys(root, {"drawing_id", "dimension_graph", "readings", "errors"},
                   {"drawing_id", "dimension_graph", "readings", "errors"}, "root");
  // The key must be present, but only a null value is accepted.
  if (!root.at("dimension_graph").is_null()) {
    throwContextError("root",
                      "Agent-Reader v2 requires dimension_graph to be null; graph output is a "
                      "format error");
  }

  AgentReaderResponse response;
  response.drawing_id = requireNonEmptyString(root, "drawing_id", "root");

  const json& readings = root.at("readings");
  if (!readings.is_array()) throwContextError("root", "readings must be an array");
  std::set<std::string> seen;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    DimensionReading reading = parseReading(readings[i], "readings[" + std::to_string(i) + "]");
    // A reading is parsed in full before its id is checked, so a malformed duplicate reports its
    // own fault rather than the repeated id.
    if (!seen.insert(reading.constraint_id).second) {
      throwContextError("root", "duplicate reading constraint_id '" + reading.constraint_id + "'");
    }
    response.readings.push_back(std::move(reading));
  }

  const json& errors = root.at("errors");
  if (!errors.is_array()) throwContextError("root", "errors must be an array");
  for (const json& error : errors) {
    // The || short-circuits, so get_ref runs only on values already known to be strings.
    if (!error.is_string() || error.get_ref<const std::string&>().empty()) {
      throwContextError("root", "errors must contain non-empty strings");
    }
    response.errors.push_back(error.get<std::string>());
  }

  // Checked last on purpose: a document with other faults reports those first.
  for (const DimensionReading& reading : response.readings) {
    if (reading.origin == ReadingOrigin::operator_confirmed) {
      throwContextError("root", "Agent-Reader v2 cannot claim operator-confirmed provenance");
    }
  }
  return response;
}

// The start of every refusal of a response: "Agent-Reader v2 response
// '<name>' is invalid".
std::string invalidLabel(std::string_view name) {
  return "Agent-Reader v2 response '" + std::string(name) + "' is invalid";
}

}  // namespace

AgentReaderResponse parseAgentReaderResponse(std::string_view text, std::string_view name) {
  try {
    // Any exception from parsing or from the document walk, including invalid_argument from
    // parseOrigin, comes out as runtime_error with the label in front.
    return responseFromDocument(parseJsonText(text));
  } catch (const std::exception& error) {
    throw std::runtime_error(invalidLabel(name) + ": " + error.what());
  }
}

AgentReaderResponse parseLimitedAgentReaderResponse(std::string_view text, std::string_view name) {
  const std::string label = invalidLabel(name);
  json document;
  try {
    // The two limit texts already carry the full label, and the third is the prefix for other
    // parse failures, so errors from this call are rethrown without a second label.
    document = parseLimitedJsonText(text, {label + " JSON: nesting deeper than 16 levels",
                                           label + " JSON: more than 1000000 values", label + ": "});
  } catch (const std::exception& error) {
    throw std::runtime_error(error.what());
  }
  try {
    return responseFromDocument(document);
  } catch (const std::exception& error) {
    throw std::runtime_error(label + ": " + error.what());
  }
}

std::string_view readingOriginName(ReadingOrigin origin) {
  switch (origin) {
    case ReadingOrigin::source_text:
      return "source_text";
    case ReadingOrigin::inferred:
      return "inferred";
    case ReadingOrigin::unreadable:
      return "unreadable";
    case ReadingOrigin::operator_confirmed:
      return "operator_confirmed";
  }
  // Reached only if origin holds a value outside the four enumerators.
  throw std::logic_error("Unknown ReadingOrigin value");
}

nlohmann::ordered_json agentReaderResponseJson(const AgentReaderResponse& response) {
  nlohmann::ordered_json readings = nlohmann::ordered_json::array();
  for (const DimensionReading& reading : response.readings) {
    nlohmann::ordered_json item;
    item["constraint_id"] = reading.constraint_id;
    // A reading with no value is written as null, the form the parser requires for unreadable
    // readings.
    item["value"] =
        reading.value ? nlohmann::ordered_json(*reading.value) : nlohmann::ordered_json(nullptr);
    item["confidence"] = reading.confidence;
    item["origin"] = std::string(readingOriginName(reading.origin));
    const SourceBox& box = reading.source_bbox;
    item["source_bbox"] = {box.x, box.y, box.width, box.height};
    readings.push_back(std::move(item));
  }
  nlohmann::ordered_json document;
  document["drawing_id"] = response.drawing_id;
  // Always null, so the written document passes the parser's dimension_graph check.
  document["dimension_graph"] = nullptr;
  document["readings"] = std::move(readings);
  document["errors"] = response.errors;
  return document;
}

}  // namespace ravo
