// End-to-end tests of the real ravo-service binary with pilot jobs: PNG
// drawings drawn by our raster canvas go through intake and the reader
// provider to review, survive restarts byte for byte, and stop the start when
// their files no longer match their state.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "intake/reader/sha256.h"
#include "pilot/pilot_service.h"
#include "platform/process.h"
#include "service/tests/job_client.h"
#include "tests/e2e/service_process.h"
#include "tests/fixtures/process_table.h"
#include "tests/fixtures/raster/raster_sheet.h"
#include "tests/fixtures/reader/fake_reader_root.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ravo::test_support::encodeBase64;
using ravo::test_support::getPath;
using ravo::test_support::jsonBody;
using ravo::test_support::kServiceUsage;
using ravo::test_support::postJson;
using ravo::test_support::RawResponse;
using ravo::test_support::readFileBytes;
using ravo::test_support::ServiceProcess;
using ravo::test_support::writeFileBytes;

const std::string kDrawing = "plate-sheet";

struct Drawing {
  std::string png;
  ravo::AgentReaderResponse response;
};

Drawing plateDrawing(const fs::path& directory) {
  const ravo::test_support::SheetSpec spec = ravo::test_support::plateSheet();
  const ravo::test_support::DrawnSheet sheet = ravo::test_support::drawSheet(spec);
  sheet.canvas.writePng(directory / "sheet.png");
  return {readFileBytes(directory / "sheet.png"),
          ravo::test_support::responseFor(sheet, spec.values, kDrawing)};
}

json pilotBody(const std::string& png, const std::string& filename = "sheet.png") {
  return {
      {"schema_version", "ravo-z23-arev-job-v1"},
      {"drawing_id", kDrawing},
      {"source",
       {{"filename", filename}, {"media_type", "image/png"}, {"data_base64", encodeBase64(png)}}},
      {"declared_dpi", 300}};
}

// Polls the pilot status route until the job leaves the analysis stage.
json awaitStageEnd(std::uint16_t port, const std::string& job_id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const json status = jsonBody(getPath(port, "/api/pilot/jobs/" + job_id));
    if (status.at("status") != "pending_analysis" && status.at("status") != "analyzing") {
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(status.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string submit(std::uint16_t port, const json& body) {
  const RawResponse answer = postJson(port, "/api/pilot/jobs", body.dump());
  if (answer.status != 202) throw std::runtime_error("pilot submission: " + answer.body);
  return jsonBody(answer).at("job_id");
}

class PilotService : public ::testing::Test {
 protected:
  fs::path jobs() const { return temp_.path() / "jobs"; }
  fs::path jobDir(const std::string& job_id) const { return jobs() / "m23-pilot" / job_id; }

  // The mock or file provider serving the drawing's readings.
  std::vector<std::string> providerArguments(const std::string& kind,
                                             const ravo::AgentReaderResponse& response) const {
    const fs::path fixtures = temp_.path() / "fixtures";
    fs::create_directories(fixtures);
    writeFileBytes(fixtures / (kDrawing + ".json"),
                   ravo::test_support::readerResponseJson(response));
    if (kind == "file") return {"--reader-provider", "file", "--reader-source", fixtures.string()};
    const json manifest = {
        {"schema_version", "ravo-reader-mock-manifest-v1"},
        {"cases", {{{"drawing_id", kDrawing}, {"response", kDrawing + ".json"}}}}};
    writeFileBytes(temp_.path() / "manifest.json", manifest.dump());
    return {"--reader-provider",    "mock",
            "--reader-source",      (temp_.path() / "manifest.json").string(),
            "--reader-source-root", fixtures.string()};
  }

  // Runs the program to its end (a failed start).
  ravo::platform::ProcessResult runService(std::vector<std::string> arguments) const {
    ravo::platform::ProcessOptions options;
    options.program = RAVO_SERVICE_PATH;
    options.arguments = {"--port", "0", "--jobs-dir", jobs().string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.working_directory = temp_.path();
    return ravo::platform::runProcess(options, std::chrono::seconds(30));
  }

  ravo::test_support::TempDir temp_{"ravo-pilot-e2e"};
};

class PilotWithProvider : public PilotService, public ::testing::WithParamInterface<const char*> {};

TEST_P(PilotWithProvider, PngDrawingReachesReviewAndSurvivesARestart) {
  const Drawing drawing = plateDrawing(temp_.path());
  const std::vector<std::string> provider = providerArguments(GetParam(), drawing.response);
  std::string status_text;
  {
    ServiceProcess service(jobs(), provider);
    const RawResponse submitted =
        postJson(service.port(), "/api/pilot/jobs", pilotBody(drawing.png).dump());
    ASSERT_EQ(submitted.status, 202) << submitted.body;
    EXPECT_EQ(submitted.reason, "Accepted");
    const json receipt = jsonBody(submitted);
    EXPECT_EQ(receipt.at("job_id"), "pilot-00000001");
    EXPECT_EQ(receipt.at("status"), "pending_analysis");

    const json status = awaitStageEnd(service.port(), "pilot-00000001");
    ASSERT_EQ(status.at("status"), "awaiting_review") << status.dump();
    EXPECT_EQ(status.at("hold"), true);
    EXPECT_EQ(status.at("direct_model_green"), false);
    EXPECT_EQ(status.at("route"), "raster_scan_eye");
    EXPECT_EQ(status.at("route_reason_codes"), json::array({"explicit_png_raster_input"}));
    const json readings =
        json::parse(ravo::test_support::readerResponseJson(drawing.response)).at("readings");
    EXPECT_EQ(status.at("candidates"), readings);
    EXPECT_TRUE(status.at("reader_evidence_tree_sha256").is_null());
    EXPECT_EQ(readFileBytes(jobDir("pilot-00000001") / "candidates.json"),
              ravo::test_support::readerResponseJson(drawing.response));

    for (const char* name : {"source", "preview.png"}) {
      const RawResponse file =
          getPath(service.port(), std::string("/api/pilot/jobs/pilot-00000001/files/") + name);
      EXPECT_EQ(file.status, 200) << name;
      EXPECT_EQ(file.body, drawing.png) << name;
    }
    status_text = getPath(service.port(), "/api/pilot/jobs/pilot-00000001").body;
    EXPECT_EQ(service.stop(), 0);
  }
  ServiceProcess again(jobs(), provider);
  EXPECT_EQ(getPath(again.port(), "/api/pilot/jobs/pilot-00000001").body, status_text);
  EXPECT_EQ(submit(again.port(), pilotBody(drawing.png)), "pilot-00000002");
  EXPECT_EQ(again.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Providers, PilotWithProvider, ::testing::Values("mock", "file"));

TEST_F(PilotService, WithoutAReaderProviderTheJobIsRejected) {
  const Drawing drawing = plateDrawing(temp_.path());
  ServiceProcess service(jobs(), {});
  const json status = awaitStageEnd(service.port(), submit(service.port(), pilotBody(drawing.png)));
  EXPECT_EQ(status.at("status"), "rejected");
  EXPECT_EQ(status.at("error"),
            json({{"code", "pilot_processing_failed"},
                  {"message", "Z23-Arev PNG input requires the embedded local reader"}}));
  EXPECT_EQ(service.stop(), 0);
}

class PilotEmbeddedReader : public PilotService, public ::testing::WithParamInterface<bool> {};

// The reader runs in its source root, so every path it is given must be
// absolute, whether the jobs directory was named relative or absolute.
TEST_P(PilotEmbeddedReader, ReviewCarriesTheEvidenceTreeIdentity) {
  const Drawing drawing = plateDrawing(temp_.path());
  const ravo::test_support::FakeReaderRoot fake(temp_.path() / "reader", {{"mode", "success"}});
  ServiceProcess service(
      jobs(),
      {"--reader-provider", "embedded", "--reader-source", fake.manifestPath().string(),
       "--reader-source-root", fake.root().string()},
      GetParam() ? "jobs" : "");
  const json status = awaitStageEnd(service.port(), submit(service.port(), pilotBody(drawing.png)));
  ASSERT_EQ(status.at("status"), "awaiting_review") << status.dump();
  const fs::path evidence = jobDir("pilot-00000001") / "reader_evidence";
  EXPECT_EQ(status.at("reader_evidence_tree_sha256"), ravo::sha256DirectoryTree(evidence));
  EXPECT_EQ(status.at("candidates").size(), 2u);

  const json argv = json::parse(readFileBytes(evidence / "fake_reader_probe.json")).at("argv");
  for (const char* option : {"--runtime-config", "--request", "--response"}) {
    bool found = false;
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] != option) continue;
      found = true;
      EXPECT_TRUE(fs::path(argv[i + 1].get<std::string>()).is_absolute()) << argv.dump();
    }
    EXPECT_TRUE(found) << option;
  }
  EXPECT_EQ(service.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(JobsDirectory, PilotEmbeddedReader, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Relative" : "Absolute"; });

TEST_F(PilotService, AFailingReaderRejectsTheJobAndLeavesNoProcess) {
  const Drawing drawing = plateDrawing(temp_.path());
  const ravo::test_support::FakeReaderRoot fake(
      temp_.path() / "reader", {{"mode", "fail"}, {"exit_code", 3}, {"stderr_hex", "626f6f6d"}});
  ServiceProcess service(
      jobs(), {"--reader-provider", "embedded", "--reader-source", fake.manifestPath().string(),
               "--reader-source-root", fake.root().string()});
  const json status = awaitStageEnd(service.port(), submit(service.port(), pilotBody(drawing.png)));
  EXPECT_EQ(status.at("status"), "rejected");
  EXPECT_EQ(status.at("error"),
            json({{"code", "pilot_processing_failed"},
                  {"message", "Embedded reader failed with exit code 3: boom"}}));
  const json probe = json::parse(
      readFileBytes(jobDir("pilot-00000001") / "reader_evidence" / "fake_reader_probe.json"));
  EXPECT_TRUE(
      ravo::test_support::processEndsWithin(probe.at("pid").get<pid_t>(), std::chrono::seconds(5)));
  EXPECT_EQ(service.stop(), 0);
}

TEST_F(PilotService, DamagedJobsStopTheStart) {
  const Drawing drawing = plateDrawing(temp_.path());
  const std::vector<std::string> provider = providerArguments("mock", drawing.response);
  {
    ServiceProcess service(jobs(), provider);
    ASSERT_EQ(
        awaitStageEnd(service.port(), submit(service.port(), pilotBody(drawing.png))).at("status"),
        "awaiting_review");
    EXPECT_EQ(service.stop(), 0);
  }
  const fs::path sound = temp_.path() / "sound-jobs";
  fs::copy(jobs(), sound, fs::copy_options::recursive);

  const auto flipByte = [](const fs::path& file) {
    std::string bytes = readFileBytes(file);
    bytes[bytes.size() / 2] ^= 1;
    writeFileBytes(file, bytes);
  };
  const auto editState = [](const fs::path& job, const std::function<void(json&)>& edit) {
    json state = json::parse(readFileBytes(job / "pilot_state.json"));
    edit(state);
    writeFileBytes(job / "pilot_state.json", state.dump(2) + "\n");
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& job)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a changed byte in the source", [&](const fs::path& job) { flipByte(job / "sheet.png"); },
       "Persisted Z23-Arev source identity changed"},
      {"changed candidates", [&](const fs::path& job) { flipByte(job / "candidates.json"); },
       "pilot-00000001: persisted artifact 'candidates' changed"},
      {"a state naming another job",
       [&](const fs::path& job) {
         editState(job, [](json& s) { s["job_id"] = "pilot-00000002"; });
       },
       "Persisted Z23-Arev job identity is invalid"},
      {"a status its files do not bear out",
       [&](const fs::path& job) { editState(job, [](json& s) { s["status"] = "modeling"; }); },
       "Persisted Z23-Arev lifecycle evidence is incomplete"},
  };
  for (const Case& c : cases) {
    fs::remove_all(jobs());
    fs::copy(sound, jobs(), fs::copy_options::recursive);
    c.damage(jobDir("pilot-00000001"));
    const ravo::platform::ProcessResult result = runService(provider);
    EXPECT_EQ(result.exit_code, 1) << c.what;
    EXPECT_EQ(result.standard_output, "") << c.what;
    EXPECT_EQ(result.standard_error, "ravo-service: " + c.message + "\n" + kServiceUsage) << c.what;
  }

  // A job directory without a state is skipped, and its number is not issued again.
  fs::remove_all(jobs());
  fs::copy(sound, jobs(), fs::copy_options::recursive);
  fs::create_directories(jobDir("pilot-00000002"));
  ServiceProcess service(jobs(), provider);
  EXPECT_EQ(getPath(service.port(), "/api/pilot/jobs/pilot-00000002").status, 404);
  EXPECT_EQ(submit(service.port(), pilotBody(drawing.png)), "pilot-00000003");
  EXPECT_TRUE(fs::is_empty(jobDir("pilot-00000002")));
  EXPECT_EQ(service.stop(), 0);
}

// A listener of our own on an ephemeral loopback port, closed on destruction.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot take a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(PilotService, AFailedStartRunsNoPilotStage) {
  const Drawing drawing = plateDrawing(temp_.path());
  const std::vector<std::string> provider = providerArguments("mock", drawing.response);
  {
    // A job taken in by a pilot service that never started its worker.
    ravo::PilotService pending(jobs() / "m23-pilot", nullptr);
    pending.submit({kDrawing, "sheet.png", "image/png",
                    std::vector<std::uint8_t>(drawing.png.begin(), drawing.png.end()), 300.0});
  }
  const TakenPort taken;
  std::vector<std::string> arguments = {"--port", std::to_string(taken.port())};
  arguments.insert(arguments.end(), provider.begin(), provider.end());
  const auto started = std::chrono::steady_clock::now();
  const ravo::platform::ProcessResult result = runService(arguments);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_error,
            "ravo-service: Cannot bind local service to 127.0.0.1\n" + kServiceUsage);
  const fs::path job = jobDir("pilot-00000001");
  EXPECT_EQ(json::parse(readFileBytes(job / "pilot_state.json")).at("status"), "pending_analysis");
  EXPECT_FALSE(fs::exists(job / "candidates.json"));

  // The job was kept on disk and runs at the next start.
  ServiceProcess service(jobs(), provider);
  EXPECT_EQ(awaitStageEnd(service.port(), "pilot-00000001").at("status"), "awaiting_review");
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
