// End-to-end tests of the real ravo-service binary with the embedded reader
// provider: the manifest is checked at start-up, the health body names the
// provider, and the local job route, which has no working directory to give
// the reader, refuses drawings without starting it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"
#include "service/tests/job_client.h"
#include "tests/e2e/service_process.h"
#include "tests/fixtures/reader/fake_reader_root.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ravo::test_support::FakeReaderRoot;
using ravo::test_support::hangBound;
using ravo::test_support::jsonBody;
using ravo::test_support::kServiceUsage;
using ravo::test_support::RawResponse;
using ravo::test_support::ServiceProcess;

// The example drawings come from the source tree, so the test reads the same plate_front.png the
// other end-to-end tests use.
const fs::path kExamples = fs::path(RAVO_SOURCE_DIR) / "examples";

// Provider arguments pointing the service at the fake's own manifest and root; a case with an
// empty argument list uses these.
std::vector<std::string> embeddedArguments(const FakeReaderRoot& fake) {
  return {"--reader-provider",    "embedded",
          "--reader-source",      fake.manifestPath().string(),
          "--reader-source-root", fake.root().string()};
}

// Every regular file below the directory, relative to it.
std::vector<std::string> filesBelow(const fs::path& directory) {
  std::vector<std::string> files;
  // The walk recurses, so files in nested directories are listed too; directories themselves are
  // skipped.
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), directory).string());
  }
  return files;
}

// Each case spoils a freshly built fake reader root in one way and expects the service to exit
// with status 1, print nothing on standard output, and print one exact error line followed by the
// usage text.
TEST(EmbeddedReaderService, BadManifestsStopTheStart) {
  ravo::test_support::TempDir dir("ravo-embedded-e2e");
  struct Case {
    const char* what;
    std::function<void(const FakeReaderRoot&)> spoil;
    std::vector<std::string> arguments;  // empty: the fake's own
    std::string message;
  };
  // The cases cover a missing source root, a missing manifest, a pinned script whose bytes
  // changed, a directory that shadows the bridge module, a script path under a missing directory,
  // and a time-out of 9, one below the lower bound of 10.
  const std::vector<Case> cases = {
      {"no source root",
       [](const FakeReaderRoot&) {},
       {"--reader-provider", "embedded", "--reader-source", "manifest.json"},
       "Embedded reader provider requires manifest source and source_root"},
      {"manifest missing",
       [](const FakeReaderRoot& f) { fs::remove(f.manifestPath()); },
       {},
       "Embedded reader manifest is invalid JSON: Reader provider cannot open response: "
       "{manifest}"},
      {"program file edited after pinning",
       [](const FakeReaderRoot& f) {
         ravo::test_support::writeFileBytes(f.root() / FakeReaderRoot::kScript,
                                            "print('edited')\n");
       },
       {},
       "Embedded reader source identity does not match its manifest"},
      {"package directory shadowing the module",
       [](const FakeReaderRoot& f) { fs::create_directories(f.root() / "bridge" / "fake_reader"); },
       {},
       "Embedded reader bridge_module does not name bridge_script"},
      {"script in a directory that does not exist",
       [](const FakeReaderRoot& f) {
         // Starting from the pinned manifest keeps every other field valid, so only the changed
         // fields can cause the refusal.
         nlohmann::ordered_json manifest = f.pinnedManifest();
         manifest["bridge_script"] = "absent/fake_reader.py";
         manifest["bridge_module"] = "absent.fake_reader";
         f.writeManifest(manifest);
       },
       {},
       "Embedded reader executable, bridge, and runtime config must exist"},
      {"time-out below the minimum",
       [](const FakeReaderRoot& f) {
         nlohmann::ordered_json manifest = f.pinnedManifest();
         manifest["timeout_seconds"] = 9;
         f.writeManifest(manifest);
       },
       {},
       "Embedded reader timeout_seconds must be between 10 and 3600"},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Each case gets its own directory, case-0, case-1 and so on, so one case's spoiling never
    // reaches the next.
    const fs::path place = dir.path() / ("case-" + std::to_string(index++));
    const FakeReaderRoot fake(place, {{"mode", "success"}});
    c.spoil(fake);
    std::vector<std::string> arguments = {"--port", "0", "--jobs-dir", "jobs"};
    const std::vector<std::string> provider =
        c.arguments.empty() ? embeddedArguments(fake) : c.arguments;
    arguments.insert(arguments.end(), provider.begin(), provider.end());
    ravo::platform::ProcessOptions options;
    options.program = RAVO_SERVICE_PATH;
    options.arguments = arguments;
    // The service runs inside the case directory, so the relative "jobs" directory and the "no
    // source root" case's relative manifest.json both resolve there.
    options.working_directory = place;
    const ravo::platform::ProcessResult result =
        ravo::platform::runProcess(options, hangBound(std::chrono::seconds(20)));
    // "{manifest}" is 10 characters long; the placeholder is replaced by this case's manifest
    // path, because the expected message names the actual file.
    std::string message = c.message;
    const auto slot = message.find("{manifest}");
    if (slot != std::string::npos) message.replace(slot, 10, fake.manifestPath().string());
    EXPECT_EQ(result.exit_code, 1) << c.what;
    EXPECT_EQ(result.standard_output, "") << c.what;
    EXPECT_EQ(result.standard_error, "ravo-service: " + message + "\n" + kServiceUsage) << c.what;
    // The jobs directory is given as "jobs" relative to the case directory, so its absence shows
    // the provider was checked before any job storage was set up.
    EXPECT_FALSE(fs::exists(place / "jobs")) << c.what << ": the provider comes first";
  }
}

// Drawing jobs are refused with 400 under the embedded provider, yet each refusal still uses up a
// job number and leaves only the uploaded drawing on disk.
TEST(EmbeddedReaderService, LocalJobRouteRefusesDrawingsWithoutRunningTheReader) {
  ravo::test_support::TempDir dir("ravo-embedded-e2e");
  const FakeReaderRoot fake(dir.path() / "reader", {{"mode", "success"}});
  const fs::path jobs = dir.path() / "jobs";
  ServiceProcess service(jobs, embeddedArguments(fake));
  EXPECT_EQ(jsonBody(ravo::test_support::getPath(service.port(), "/health")).at("reader_provider"),
            "embedded-local-pilot");

  const std::string png = ravo::test_support::readFileBytes(kExamples / "plate_front.png");
  struct Case {
    std::string drawing_id;
    std::string job_id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"plate-7", "job-00000001",
       "Embedded reader working_directory must be an existing directory"},
      // A safe job identifier, but not an id the provider accepts.
      {"Plate.7", "job-00000002", "Embedded reader request drawing_id is unsafe"},
  };
  for (const Case& c : cases) {
    const RawResponse answer = ravo::test_support::postJson(
        service.port(), "/api/jobs",
        ravo::test_support::drawingJobBody(c.drawing_id, 300.0, png).dump());
    EXPECT_EQ(answer.status, 400) << c.drawing_id;
    EXPECT_EQ(
        jsonBody(answer),
        nlohmann::json({{"schema_version", "ravo-local-error-v1"},
                        {"error", {{"code", "invalid_job_request"}, {"message", c.message}}}}))
        << c.drawing_id;
    // After the refusal, the job's directory holds only the uploaded drawing, byte for byte.
    EXPECT_EQ(filesBelow(jobs / c.job_id), std::vector<std::string>{"drawing.png"}) << c.drawing_id;
    EXPECT_EQ(ravo::test_support::readFileBytes(jobs / c.job_id / "drawing.png"), png);
    // The refused job is not known to the status route even though its directory exists.
    EXPECT_EQ(ravo::test_support::getPath(service.port(), "/api/jobs/" + c.job_id).status, 404);
  }
  // The reader never ran: it would have left its probe in an evidence
  // directory.
  for (const std::string& file : filesBelow(dir.path())) {
    // The scan covers the whole temporary directory, including the reader root and the jobs
    // directory.
    EXPECT_EQ(file.find("reader_evidence"), std::string::npos) << file;
  }

  // Graph jobs do not need the reader, and take the next number.
  const nlohmann::json graph =
      nlohmann::json::parse(ravo::test_support::readFileBytes(kExamples / "plate.json"));
  const RawResponse accepted = ravo::test_support::postJson(
      service.port(), "/api/jobs",
      ravo::test_support::graphJobBody("plate-7", graph, png, "plate.json").dump());
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  // Numbers 1 and 2 went to the refused drawings, so the graph job is job-00000003.
  EXPECT_EQ(jsonBody(accepted).at("job_id"), "job-00000003");
  EXPECT_EQ(ravo::test_support::waitForJobEnd(service.port(), "job-00000003").at("status"),
            "completed");
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
