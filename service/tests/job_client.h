#pragma once
// Test-side client of the job API: request bodies, base64 of PNG bytes,
// JSON posts and gets over loopback, polling a job to its end, and reader
// response files for the mock and file providers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "intake/reader/agent_reader_response.h"
#include "service/tests/raw_http_client.h"
#include "tests/support/build_slowdown.h"

namespace ravo::test_support {

// Standard base64 with padding, written independently of the service's decoder.
std::string encodeBase64(std::string_view bytes);

// The eight PNG signature bytes.
std::string pngSignature();

// A "ravo-local-job-v1" body for a client graph.
nlohmann::json graphJobBody(const std::string& drawing_id, const nlohmann::json& graph,
                            const std::string& png_bytes,
                            const std::string& graph_filename = "part.json");

// A "ravo-local-job-v1" body for a drawing read by the reader provider.
nlohmann::json drawingJobBody(const std::string& drawing_id, double declared_dpi,
                              const std::string& png_bytes,
                              const std::string& graph_filename = "part.json");

// POST with the given Content-Type ("" sends none) and a Host naming the service.
RawResponse postJson(std::uint16_t port, std::string_view target, std::string_view body,
                     std::string_view content_type = "application/json");
RawResponse getPath(std::uint16_t port, std::string_view target);

// The body parsed as JSON, with the test failing when it is not.
nlohmann::json jsonBody(const RawResponse& response);

// Polls the status route until the job is completed or rejected; returns the
// last status body. Throws std::runtime_error at the deadline; a caller that
// passes its own limit scales it for the build where it writes it.
nlohmann::json waitForJobEnd(std::uint16_t port, const std::string& job_id,
                             std::chrono::seconds limit = hangBound(std::chrono::seconds(60)));

// The reader response in its JSON form (writer key order).
std::string readerResponseJson(const AgentReaderResponse& response);

}  // namespace ravo::test_support
