/*
 * Builds the reader provider named by the configuration and defines the mock and file providers it
 * can return. The mock provider reads every fixture once at construction and then answers from an
 * in-memory map. The file provider keeps only its directory and reads "<drawing_id>.json" on each
 * request. Both go through readProviderResponse, so each response's drawing id equals the one
 * asked for. Neither provider changes after construction, so the const read needs no lock.
 */
#include "intake/reader/reader_provider.h"

#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "graph/json_checks.h"
#include "intake/reader/embedded_reader_provider.h"
#include "intake/reader/provider_files.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

// Serves fixture responses that were read and checked at construction.
class MockReaderProvider final : public DrawingReaderProvider {
 public:
  MockReaderProvider(const fs::path& manifest_path, const fs::path& source_root) {
    const nlohmann::json manifest = readJsonFile(manifest_path, "Reader mock manifest");
    const std::string schema =
        requireNonEmptyString(manifest, "schema_version", "Reader mock manifest");
    const auto cases = manifest.find("cases");
    // A wrong schema and a missing, non-array or empty cases list all share one message.
    if (schema != "ravo-reader-mock-manifest-v1" || cases == manifest.end() || !cases->is_array() ||
        cases->empty()) {
      throw std::invalid_argument("Reader mock manifest must contain a non-empty cases array");
    }
    for (std::size_t i = 0; i < cases->size(); ++i) {
      const nlohmann::json& entry = (*cases)[i];
      const std::string context = "Reader mock cases[" + std::to_string(i) + "]";
      std::string drawing_id = requireNonEmptyString(entry, "drawing_id", context);
      if (!isProviderDrawingId(drawing_id)) {
        throw std::invalid_argument(context + ": drawing_id is unsafe");
      }
      const std::string response = requireNonEmptyString(entry, "response", context);
      // The response text is vetted by checkRelativePath and then joined to source_root.
      // readProviderResponse then refuses a fixture whose own drawing_id differs from the case's.
      const fs::path file = source_root / checkRelativePath(response, context + ".response");
      AgentReaderResponse fixture = readProviderResponse(file, drawing_id);
      // The duplicate test comes after the fixture read, so a duplicate case whose file is also
      // bad reports the file's failure first.
      if (fixtures_.count(drawing_id) != 0) {
        throw std::invalid_argument("Reader mock manifest contains duplicate drawing_id '" +
                                    drawing_id + "'");
      }
      fixtures_.emplace(std::move(drawing_id), std::move(fixture));
    }
  }

  std::string_view name() const override { return "mock"; }

  AgentReaderResponse read(const ReaderRequest& request) const override {
    // A request id outside the provider alphabet is simply not found, because every stored key
    // passed isProviderDrawingId.
    const auto found = fixtures_.find(request.drawing_id);
    if (found == fixtures_.end()) {
      throw std::runtime_error("Reader mock has no fixture for '" + request.drawing_id + "'");
    }
    // The fixture is returned by value, so callers on several threads get their own copies and
    // never share the stored one.
    return found->second;
  }

 private:
  std::map<std::string, AgentReaderResponse> fixtures_;
};

// Reads "<drawing_id>.json" from its directory at every request, so files
// added or changed later are served.
class FileReaderProvider final : public DrawingReaderProvider {
 public:
  explicit FileReaderProvider(fs::path response_directory)
      : response_directory_(std::move(response_directory)) {
    // Only that a directory exists is checked here; a response file that is missing fails later,
    // at read.
    if (!fs::is_directory(fs::status(response_directory_))) {
      throw std::invalid_argument("Reader file provider source must be an existing directory");
    }
  }

  std::string_view name() const override { return "file"; }

  AgentReaderResponse read(const ReaderRequest& request) const override {
    // Checked before any path is built from the id.
    if (!isProviderDrawingId(request.drawing_id)) {
      throw std::invalid_argument("Reader request drawing_id is unsafe");
    }
    return readProviderResponse(response_directory_ / (request.drawing_id + ".json"),
                                request.drawing_id);
  }

 private:
  // As configured: a relative directory is taken against the current
  // directory at each read.
  fs::path response_directory_;
};

}  // namespace

ReaderProviderKind parseReaderProviderKind(std::string_view text) {
  if (text == "disabled") return ReaderProviderKind::disabled;
  if (text == "mock") return ReaderProviderKind::mock;
  if (text == "file") return ReaderProviderKind::file;
  if (text == "embedded") return ReaderProviderKind::embedded;
  // Matching is exact, so "Mock" or " mock" is refused.
  throw std::invalid_argument("Unknown reader provider kind '" + std::string(text) + "'");
}

std::shared_ptr<DrawingReaderProvider> makeReaderProvider(const ReaderProviderConfig& config) {
  switch (config.kind) {
    case ReaderProviderKind::disabled:
      // The result is an empty pointer, not a provider that refuses reads.
      return nullptr;
    case ReaderProviderKind::mock:
      if (config.source.empty() || config.source_root.empty()) {
        throw std::invalid_argument(
            "Mock reader provider requires manifest source and source_root");
      }
      return std::make_shared<MockReaderProvider>(config.source, config.source_root);
    case ReaderProviderKind::file:
      if (config.source.empty()) {
        throw std::invalid_argument("File reader provider requires a response directory");
      }
      return std::make_shared<FileReaderProvider>(config.source);
    case ReaderProviderKind::embedded:
      if (config.source.empty() || config.source_root.empty()) {
        throw std::invalid_argument(
            "Embedded reader provider requires manifest source and source_root");
      }
      return makeEmbeddedReaderProvider(config.source, config.source_root);
  }
  // This is reached only for a value outside the four enumerators, such as
  // static_cast<ReaderProviderKind>(7).
  throw std::logic_error("Unknown reader provider kind");
}

}  // namespace ravo
