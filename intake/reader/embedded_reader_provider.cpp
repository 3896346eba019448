#include "intake/reader/embedded_reader_provider.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/json_checks.h"
#include "intake/reader/provider_files.h"
#include "intake/reader/reader_evidence.h"
#include "intake/reader/sha256.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestLabel = "Embedded reader manifest";
constexpr const char* kShadowedModule = "Embedded reader bridge_module does not name bridge_script";
constexpr const char* kSourceIdentity =
    "Embedded reader source identity does not match its manifest";
constexpr std::uint64_t kShortestTimeout = 10;
constexpr std::uint64_t kLongestTimeout = 3600;

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool isSafeModuleName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.' || name.back() == '.' ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  });
}

std::string moduleFileText(std::string module) {
  std::replace(module.begin(), module.end(), '.', '/');
  return module + ".py";
}

std::vector<std::string> modulePath(std::string_view module) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot = module.find('.'); dot != std::string_view::npos;
       dot = module.find('.', start)) {
    parts.emplace_back(module.substr(start, dot - start));
    start = dot + 1;
  }
  parts.emplace_back(module.substr(start));
  return parts;
}

// An extension module Python would load for `stem`: "<stem>.so", "<stem>.pyd"
// or either with a tag between ("<stem>.cpython-311-x86_64-linux-gnu.so").
bool isExtensionModuleFile(std::string_view name, std::string_view stem) {
  return name.size() > stem.size() + 1 && name.starts_with(stem) && name[stem.size()] == '.' &&
         (name.ends_with(".so") || name.ends_with(".pyd"));
}

// Any file Python would load for `stem`: an extension module, source or
// bytecode.
bool isModuleFile(std::string_view name, std::string_view stem) {
  if (isExtensionModuleFile(name, stem)) return true;
  if (!name.starts_with(stem)) return false;
  const std::string_view suffix = name.substr(stem.size());
  return suffix == ".py" || suffix == ".pyc";
}

// The evidence files of one working directory. `evidence` is joined onto the
// working directory as the caller gave it (the provider reads through it);
// `absolute_evidence` is what the reader process is told, since it runs in
// the source root where a relative path would lead elsewhere.
struct EvidencePaths {
  fs::path evidence;
  fs::path absolute_evidence;

  explicit EvidencePaths(const fs::path& working_directory)
      : evidence(working_directory / "reader_evidence"),
        absolute_evidence(fs::absolute(evidence)) {}

  fs::path request() const { return evidence / "request.json"; }
  fs::path response() const { return evidence / "response.json"; }
  fs::path evidenceManifest() const { return evidence / "evidence_manifest.json"; }
  fs::path standardOutput() const { return evidence / "bridge.stdout.log"; }
  fs::path standardError() const { return evidence / "bridge.stderr.log"; }
};

class EmbeddedReaderProvider final : public DrawingReaderProvider {
 public:
  EmbeddedReaderProvider(const fs::path& manifest_path, const fs::path& source_root,
                         std::optional<std::chrono::milliseconds> wall_timeout)
      : manifest_path_(fs::weakly_canonical(manifest_path)),
        source_root_(fs::weakly_canonical(source_root)) {
    if (!fs::is_directory(fs::status(source_root_))) {
      refuse("Embedded reader provider source_root must be an existing directory");
    }
    const nlohmann::json manifest = readJsonFile(manifest_path_, kManifestLabel);
    requireKnownFields(
        manifest,
        {"schema_version", "python_executable", "bridge_script", "bridge_module", "bridge_sha256",
         "runtime_config", "runtime_config_sha256", "timeout_seconds"},
        kManifestLabel);
    const auto field = [&](std::string_view key) {
      return requireNonEmptyString(manifest, key, kManifestLabel);
    };
    if (field("schema_version") != "z23-arev-embedded-provider-v1") {
      refuse("Embedded reader manifest schema is invalid");
    }
    python_executable_ = resolveUnderSourceRoot(source_root_, field("python_executable"),
                                                "Embedded reader python_executable");
    bridge_script_ = resolveUnderSourceRoot(source_root_, field("bridge_script"),
                                            "Embedded reader bridge_script");
    bridge_module_ = field("bridge_module");
    if (!isSafeModuleName(bridge_module_)) refuse("Embedded reader bridge_module is unsafe");
    checkModuleNamesScript();
    runtime_config_ = resolveUnderSourceRoot(source_root_, field("runtime_config"),
                                             "Embedded reader runtime_config");
    if (!fs::is_regular_file(fs::status(python_executable_)) ||
        !fs::is_regular_file(fs::status(bridge_script_)) ||
        !fs::is_regular_file(fs::status(runtime_config_))) {
      refuse("Embedded reader executable, bridge, and runtime config must exist");
    }
    // Only now is the script's directory known to exist for the scan.
    if (moduleIsShadowed()) refuse(kShadowedModule);
    bridge_sha256_ = field("bridge_sha256");
    const std::string config_digest = field("runtime_config_sha256");
    const bool pinned = isSha256Hex(bridge_sha256_) && scriptIsPinned() &&
                        isSha256Hex(config_digest) && sha256File(runtime_config_) == config_digest;
    if (!pinned) refuse(kSourceIdentity);

    const auto timeout = manifest.find("timeout_seconds");
    if (timeout == manifest.end() || !timeout->is_number_unsigned()) {
      refuse("Embedded reader timeout_seconds must be an unsigned integer");
    }
    timeout_seconds_ = timeout->get<std::uint64_t>();
    if (timeout_seconds_ < kShortestTimeout || timeout_seconds_ > kLongestTimeout) {
      refuse("Embedded reader timeout_seconds must be between 10 and 3600");
    }
    wall_timeout_ = wall_timeout.value_or(std::chrono::seconds(timeout_seconds_));
  }

  std::string_view name() const override { return "embedded-local-pilot"; }

  AgentReaderResponse read(const ReaderRequest& request) const override {
    if (!isProviderDrawingId(request.drawing_id)) {
      refuse("Embedded reader request drawing_id is unsafe");
    }
    if (!fs::is_regular_file(fs::status(request.input_png))) {
      refuse("Embedded reader input must be an existing file");
    }
    if (!fs::is_directory(fs::status(request.working_directory))) {
      refuse("Embedded reader working_directory must be an existing directory");
    }
    const EvidencePaths paths(request.working_directory);
    fs::create_directories(paths.evidence);

    const std::string manifest_digest = sha256File(manifest_path_);
    const std::string config_digest = sha256File(runtime_config_);
    writeOrVerifyFile(paths.request(), requestText(request, paths, manifest_digest, config_digest),
                      "Embedded reader request");

    const bool finished = fs::exists(paths.response()) && fs::exists(paths.evidenceManifest());
    if (!finished) {
      // The source root can change after start-up; only what was pinned
      // then may run. The script first: the scan needs its directories.
      if (!scriptIsPinned()) fail(kSourceIdentity);
      if (moduleIsShadowed()) fail(kShadowedModule);
      runReader(paths);
      if (!fs::is_regular_file(fs::status(paths.response()))) {
        fail("Embedded reader exited without a response");
      }
    }
    verifyEmbeddedReaderEvidence(paths.evidence, paths.response(), request.input_png,
                                 request.drawing_id, manifest_digest, config_digest);
    return readProviderResponse(paths.response(), request.drawing_id);
  }

 private:
  // The module's file must be the pinned script itself, compared exactly
  // (letter case included: on this file system another case is another
  // file).
  void checkModuleNamesScript() const {
    const fs::path module_path = resolveUnderSourceRoot(
        source_root_, moduleFileText(bridge_module_), "Embedded reader bridge_module");
    if (module_path.generic_string() != bridge_script_.generic_string()) {
      refuse(kShadowedModule);
    }
  }

  // The script as it is now still has the digest the manifest pinned.
  bool scriptIsPinned() const {
    return fs::is_regular_file(fs::status(bridge_script_)) &&
           sha256File(bridge_script_) == bridge_sha256_;
  }

  // True when Python, importing the module from the source root, would run
  // a file that no digest covers before or instead of the pinned script: a
  // package's initialiser on the module's path, a module file beside one of
  // its package directories, an extension module beside the script, or a
  // package directory of the module's own name. Compiled caches
  // (__pycache__) are Python's own and left alone.
  bool moduleIsShadowed() const {
    const std::vector<std::string> parts = modulePath(bridge_module_);
    fs::path directory = source_root_;
    for (std::size_t level = 0; level < parts.size(); ++level) {
      const bool last = level + 1 == parts.size();
      for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (level > 0 && isModuleFile(name, "__init__")) return true;
        if (last ? isExtensionModuleFile(name, parts[level]) : isModuleFile(name, parts[level])) {
          return true;
        }
      }
      directory /= parts[level];
    }
    return fs::is_directory(fs::status(directory));
  }

  static std::string requestText(const ReaderRequest& request, const EvidencePaths& paths,
                                 const std::string& manifest_digest,
                                 const std::string& config_digest) {
    // nlohmann's default object sorts its keys, as the request format asks.
    const nlohmann::json document = {
        {"drawing_id", request.drawing_id},
        {"evidence_directory", paths.absolute_evidence.generic_string()},
        {"input_png", fs::absolute(request.input_png).generic_string()},
        {"provider_manifest_sha256", manifest_digest},
        {"runtime_config_sha256", config_digest},
        {"schema_version", "z23-arev-embedded-request-v1"},
    };
    return document.dump(2) + "\n";
  }

  // One run of the reader; returns when it exited with code 0.
  void runReader(const EvidencePaths& paths) const {
    platform::ProcessOptions options;
    options.program = python_executable_;
    options.arguments = {"-m",
                         bridge_module_,
                         "--runtime-config",
                         runtime_config_.string(),
                         "--request",
                         (paths.absolute_evidence / "request.json").string(),
                         "--response",
                         (paths.absolute_evidence / "response.json").string()};
    options.working_directory = source_root_;
    // An earlier run may have left anything at the log paths: a link must
    // not carry the truncation out of the evidence directory, and a FIFO
    // must not hold this thread.
    options.standard_output = platform::ChildOutput::toRegularFile(paths.standardOutput());
    options.standard_error = platform::ChildOutput::toRegularFile(paths.standardError());

    std::optional<platform::ChildProcess> child;
    try {
      child.emplace(options);
    } catch (const platform::ProcessError& error) {
      if (error.step() == platform::ProcessStep::open_io) {
        fail("Embedded reader cannot create process log handles");
      }
      fail("Embedded reader process creation failed with system error " +
           std::to_string(error.errorNumber()));
    }

    std::optional<int> exit_code;
    try {
      exit_code = child->waitUntil(std::chrono::steady_clock::now() + wall_timeout_);
    } catch (const platform::ProcessError&) {
      fail("Embedded reader process wait failed");
    }
    if (!exit_code) {
      try {
        child->killGroup();
      } catch (const platform::ProcessError&) {
        // Killed but not reaped here; the time-out is what the caller hears.
      }
      fail("Embedded reader exceeded its configured wall timeout");
    }
    if (*exit_code != 0) {
      fail("Embedded reader failed with exit code " +
           std::to_string(static_cast<std::uint32_t>(*exit_code)) + ": " +
           platform::toValidUtf8(readLogTail(paths.standardError())));
    }
  }

  fs::path manifest_path_;
  fs::path source_root_;
  fs::path python_executable_;
  fs::path bridge_script_;
  std::string bridge_module_;
  // As the manifest gives it; checked against the script before each run.
  std::string bridge_sha256_;
  fs::path runtime_config_;
  std::uint64_t timeout_seconds_ = 0;
  // The limit a run gets: timeout_seconds_ unless a test shortened it.
  std::chrono::milliseconds wall_timeout_{0};
};

}  // namespace

std::shared_ptr<DrawingReaderProvider> makeEmbeddedReaderProvider(
    const fs::path& manifest_path, const fs::path& source_root,
    std::optional<std::chrono::milliseconds> wall_timeout) {
  return std::make_shared<EmbeddedReaderProvider>(manifest_path, source_root, wall_timeout);
}

}  // namespace ravo
