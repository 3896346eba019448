// ravo-service and its PDF helper program: no start without the helper, and
// a stop during a render that the library would hold for hours ends within
// the helper's limits, after which the jobs directory starts again.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "service/tests/job_client.h"
#include "tests/e2e/service_process.h"
#include "tests/fixtures/pdf/pdf_fixture_sheets.h"
#include "tests/fixtures/process_table.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ravo::test_support::hangBound;
using ravo::test_support::ServiceProcess;
using ravo::test_support::TempDir;

TEST(PdfHelperProgram, TheServiceDoesNotStartWithoutIt) {
  const TempDir scratch;
  // The program alone, without the helper beside it.
  const fs::path lonely = scratch / "bin" / "ravo-service";
  fs::create_directories(lonely.parent_path());
  fs::copy_file(RAVO_SERVICE_PATH, lonely);
  ravo::platform::ProcessOptions options;
  options.program = lonely;
  options.arguments = {"--port", "0", "--jobs-dir", (scratch / "jobs").string()};
  const ravo::platform::ProcessResult result = ravo::platform::runProcess(options, hangBound(60s));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_EQ(result.standard_error, "ravo-service: PDF render helper is missing: " +
                                       (scratch / "bin" / "ravo-pdf-helper").string() + "\n" +
                                       ravo::test_support::kServiceUsage);
  EXPECT_FALSE(fs::exists(scratch / "jobs"));
}

// The running helpers the service started.
std::vector<pid_t> helpersOf(pid_t service) {
  std::vector<pid_t> helpers;
  for (const pid_t child : ravo::test_support::childrenOf(service)) {
    // Ends with a newline; nothing once the child has ended.
    if (ravo::test_support::readProcFile(child, "comm") == "ravo-pdf-helper\n" &&
        !ravo::test_support::processEnded(child)) {
      helpers.push_back(child);
    }
  }
  return helpers;
}

TEST(PdfHelperProgram, AStopDuringAHeldRenderEndsWithinTheHelpersLimits) {
  const TempDir scratch;
  const fs::path jobs = scratch / "jobs";
  // One path of 249 990 crossing lines, inside the operator budget: the
  // library would draw it at 300 DPI for far longer than an hour.
  const std::string pdf = ravo::test_support::crossingLinesPdf(
      249990, 612, 792, ravo::test_support::CrossingLinesHost::page);
  const json body = {{"schema_version", "ravo-z23-arev-job-v1"},
                     {"drawing_id", "held-1"},
                     {"source",
                      {{"filename", "held.pdf"},
                       {"media_type", "application/pdf"},
                       {"data_base64", ravo::test_support::encodeBase64(pdf)}}}};
  pid_t helper = 0;
  {
    ServiceProcess service(jobs, {});
    const ravo::test_support::RawResponse submitted =
        ravo::test_support::postJson(service.port(), "/api/pilot/jobs", body.dump());
    ASSERT_EQ(submitted.status, 202) << submitted.body;
    const auto deadline = std::chrono::steady_clock::now() + hangBound(60s);
    while (helper == 0 && std::chrono::steady_clock::now() < deadline) {
      const std::vector<pid_t> helpers = helpersOf(service.child().pid());
      if (!helpers.empty()) helper = helpers.front();
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(helper, 0) << "no helper started";

    service.child().sendSignal(SIGTERM);
    const auto stopped = std::chrono::steady_clock::now();
    // The render passes its 20 s of CPU time, or on a busy machine its 60 s
    // run time; the stop waits for that and ends. Without the helper it
    // waited for the library's hours.
    const std::optional<int> code = service.child().waitUntil(stopped + hangBound(180s));
    ASSERT_TRUE(code.has_value()) << "the service did not stop";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(ravo::test_support::processEnded(helper));
  }
  // The jobs directory serves again, the render's job rejected.
  ServiceProcess again(jobs, {});
  const json status = ravo::test_support::jsonBody(
      ravo::test_support::getPath(again.port(), "/api/pilot/jobs/pilot-00000001"));
  EXPECT_EQ(status.at("status"), "rejected");
  EXPECT_EQ(status.at("error"), json({{"code", "source_not_supported"},
                                      {"message", "PDF library could not render PDF page 0"}}));
  EXPECT_EQ(again.stop(), 0);
}

}  // namespace
