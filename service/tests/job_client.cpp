/*
 * Test-side helpers that build job request bodies, post them to the local service over loopback,
 * and wait for jobs to finish. encodeBase64 packs the PNG bytes into each body's source_image, and
 * graphJobBody and drawingJobBody share that block. postJson and getPath write raw HTTP/1.1
 * requests and parse the replies. waitForJobEnd polls getPath and reads each reply with jsonBody
 * until the status is completed or rejected.
 */
#include "service/tests/job_client.h"

#include <stdexcept>
#include <thread>

namespace ravo::test_support {

std::string encodeBase64(std::string_view bytes) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::size_t i = 0;
  // Each three input bytes become four letters. For "Man" (77, 97, 110), the letters are 77>>2=19
  // 'T', ((77&3)<<4)|(97>>4)=22 'W', ((97&15)<<2)|(110>>6)=5 'F', and 110&63=46 'u'. The loop
  // stops while fewer than three bytes remain, so i never passes size().
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned a = static_cast<unsigned char>(bytes[i]);
    const unsigned b = static_cast<unsigned char>(bytes[i + 1]);
    const unsigned c = static_cast<unsigned char>(bytes[i + 2]);
    text += kLetters[a >> 2];
    text += kLetters[((a & 3) << 4) | (b >> 4)];
    text += kLetters[((b & 15) << 2) | (c >> 6)];
    text += kLetters[c & 63];
  }
  // One leftover byte gives two letters and "==", and two leftover bytes give three letters and
  // "=". So a 4-byte input encodes to 8 characters.
  if (bytes.size() - i == 1) {
    const unsigned a = static_cast<unsigned char>(bytes[i]);
    text += kLetters[a >> 2];
    text += kLetters[(a & 3) << 4];
    text += "==";
  } else if (bytes.size() - i == 2) {
    const unsigned a = static_cast<unsigned char>(bytes[i]);
    const unsigned b = static_cast<unsigned char>(bytes[i + 1]);
    text += kLetters[a >> 2];
    text += kLetters[((a & 3) << 4) | (b >> 4)];
    text += kLetters[(b & 15) << 2];
    text += "=";
  }
  return text;
}

std::string pngSignature() { return std::string("\x89PNG\r\n\x1a\n", 8); }

namespace {

nlohmann::json sourceImage(const std::string& png_bytes) {
  return {{"filename", "drawing.png"},
          {"media_type", "image/png"},
          {"data_base64", encodeBase64(png_bytes)}};
}

}  // namespace

nlohmann::json graphJobBody(const std::string& drawing_id, const nlohmann::json& graph,
                            const std::string& png_bytes, const std::string& graph_filename) {
  return {{"schema_version", "ravo-local-job-v1"},
          {"drawing_id", drawing_id},
          {"graph_filename", graph_filename},
          {"graph", graph},
          {"source_image", sourceImage(png_bytes)}};
}

nlohmann::json drawingJobBody(const std::string& drawing_id, double declared_dpi,
                              const std::string& png_bytes, const std::string& graph_filename) {
  return {{"schema_version", "ravo-local-job-v1"},
          {"drawing_id", drawing_id},
          {"graph_filename", graph_filename},
          {"declared_dpi", declared_dpi},
          {"source_image", sourceImage(png_bytes)}};
}

RawResponse postJson(std::uint16_t port, std::string_view target, std::string_view body,
                     std::string_view content_type) {
  std::string request = "POST " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!content_type.empty()) request += "Content-Type: " + std::string(content_type) + "\r\n";
  // Content-Length counts the bytes of the body. An empty content_type leaves out the Content-Type
  // line entirely.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return parseRawResponse(sendAndReadAll(port, request));
}

RawResponse getPath(std::uint16_t port, std::string_view target) {
  return parseRawResponse(sendAndReadAll(port, getRequest(target, port)));
}

nlohmann::json jsonBody(const RawResponse& response) {
  try {
    return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& error) {
    // The unparsable body is put in the message, so a failing test shows what the service actually
    // answered.
    throw std::runtime_error("response body is not JSON: " + response.body);
  }
}

nlohmann::json waitForJobEnd(std::uint16_t port, const std::string& job_id,
                             std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const RawResponse response = getPath(port, "/api/jobs/" + job_id);
    // Any status other than 200 ends the wait at once, instead of polling until the deadline.
    if (response.status != 200) {
      throw std::runtime_error("status of " + job_id + " answered " +
                               std::to_string(response.status) + ": " + response.body);
    }
    nlohmann::json status = jsonBody(response);
    if (status["status"] == "completed" || status["status"] == "rejected") return status;
    // The deadline is checked only after an unfinished status, so a job that ends on the last poll
    // is still returned. Polls are 20 ms apart.
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(job_id + " did not end in time: " + response.body);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string readerResponseJson(const AgentReaderResponse& response) {
  // Indented by two with a final newline, which is the form the file providers read.
  return agentReaderResponseJson(response).dump(2) + "\n";
}

}  // namespace ravo::test_support
