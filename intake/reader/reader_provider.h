#pragma once
// Reader providers: where the readings of a drawing's dimension values come
// from. The service builds at most one provider at start-up and shares it,
// through std::shared_ptr, between the job submission handler and the pilot
// workflow. A provider never changes after construction and takes no lock, so
// `read` may run on several threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "intake/reader/agent_reader_response.h"

namespace ravo {

struct ReaderRequest {
  // The file and embedded providers require a provider drawing id (see
  // isProviderDrawingId); the mock provider looks it up as given.
  std::string drawing_id;
  std::filesystem::path input_png;
  // May be empty; only the embedded provider uses it.
  std::filesystem::path working_directory;
};

class DrawingReaderProvider {
 public:
  virtual ~DrawingReaderProvider() = default;
  // Fixed text: "mock", "file" or "embedded-local-pilot".
  virtual std::string_view name() const = 0;
  virtual AgentReaderResponse read(const ReaderRequest& request) const = 0;
};

// Numeric values are fixed.
enum class ReaderProviderKind : std::uint32_t { disabled = 0, mock = 1, file = 2, embedded = 3 };

struct ReaderProviderConfig {
  ReaderProviderKind kind = ReaderProviderKind::disabled;
  // The mock manifest, the response directory or the embedded manifest.
  std::filesystem::path source;
  // Where the mock and embedded manifests' relative paths are resolved.
  std::filesystem::path source_root;
};

// "disabled", "mock", "file" or "embedded", byte for byte; anything else is
// std::invalid_argument "Unknown reader provider kind '<text>'".
ReaderProviderKind parseReaderProviderKind(std::string_view text);

// An empty pointer for `disabled`. The mock provider reads and checks every
// fixture now; the file provider checks only that its directory exists; the
// embedded provider checks its manifest and the pinned files' digests.
std::shared_ptr<DrawingReaderProvider> makeReaderProvider(const ReaderProviderConfig& config);

}  // namespace ravo
