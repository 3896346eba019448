#pragma once
// Test helpers of the pilot workflow: small PNG sources, a reader provider
// whose answers and timing a test controls, the files of a job directory,
// and operator review bodies.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "intake/pdf/pdf_helper_client.h"
#include "intake/reader/reader_provider.h"
#include "tests/support/file_bytes.h"

namespace ravo::pilot_testing {

// The PDF helper program of this build, with the service's limits.
inline PdfHelperConfig pdfHelper() { return {RAVO_PDF_HELPER_PATH}; }

// The PNG signature and a tail that tells sources apart; providers of these
// tests do not decode it.
inline std::vector<std::uint8_t> pngSource(const std::string& tail = "drawing") {
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + tail;
  return {bytes.begin(), bytes.end()};
}

// Two readings with distinct values, boxes and origins.
inline AgentReaderResponse twoReadings(const std::string& drawing_id) {
  AgentReaderResponse response;
  response.drawing_id = drawing_id;
  DimensionReading width;
  width.constraint_id = "d_width";
  width.value = 120.0;
  width.confidence = 0.95;
  width.source_bbox = {40.0, 12.0, 60.0, 14.0};
  DimensionReading hole;
  hole.constraint_id = "d_hole";
  hole.confidence = 0.25;
  hole.origin = ReadingOrigin::unreadable;
  hole.source_bbox = {5.5, 60.0, 14.0, 40.0};
  response.readings = {width, hole};
  return response;
}

// Answers every read with `answer(request)`; counts the reads, and while
// held makes them wait until released.
class ScriptedProvider : public DrawingReaderProvider {
 public:
  using Answer = std::function<AgentReaderResponse(const ReaderRequest&)>;

  explicit ScriptedProvider(Answer answer, std::string name = "mock")
      : answer_(std::move(answer)), name_(std::move(name)) {}

  std::string_view name() const override { return name_; }

  AgentReaderResponse read(const ReaderRequest& request) const override {
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(request);
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    }
    return answer_(request);
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits until `count` reads have begun.
  void awaitReads(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return requests_.size() >= count; });
  }
  std::vector<ReaderRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Answer answer_;
  std::string name_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<ReaderRequest> requests_;
  bool held_ = false;
};

// Every regular file under a directory, by path relative to it.
inline std::map<std::string, std::string> filesUnder(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[entry.path().lexically_relative(root).generic_string()] =
          test_support::readFileBytes(entry.path());
    }
  }
  return files;
}

inline nlohmann::json decision(const std::string& id, const std::string& action,
                               nlohmann::json value = nullptr) {
  return {{"constraint_id", id}, {"action", action}, {"value", std::move(value)}};
}

inline nlohmann::json confirmEvery(const AgentReaderResponse& candidates) {
  nlohmann::json decisions = nlohmann::json::array();
  for (const DimensionReading& reading : candidates.readings) {
    decisions.push_back(decision(reading.constraint_id, "confirm"));
  }
  return decisions;
}

// A "z23-arev-review-v1" body with both acknowledgements given.
inline nlohmann::json reviewBody(const std::string& decision_id, nlohmann::json decisions) {
  return {{"schema_version", "z23-arev-review-v1"},
          {"decision_id", decision_id},
          {"acknowledgement", {{"operator_reviewed_all_candidates", true}, {"pilot_hold", true}}},
          {"decisions", std::move(decisions)}};
}

}  // namespace ravo::pilot_testing
