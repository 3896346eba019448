// The four JSON routes over loopback with bodies at and past the nesting and
// value limits: each hostile body refused with its route's code and text,
// and a body just inside both limits passed on to the route's own checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/local_service_impl.h"
#include "service/tests/job_client.h"
#include "service/tests/service_test_support.h"
#include "tests/support/temp_dir.h"

namespace ravo {
namespace {

using nlohmann::json;
using test_support::jsonBody;
using test_support::postJson;
using test_support::RawResponse;

constexpr std::size_t k32MiB = 33554432;

std::string seventeenLevels() { return std::string(17, '[') + std::string(17, ']'); }

std::string bracketsOnly() { return std::string(k32MiB, '['); }

// As many "{}" as fit in 32 MiB, in one array.
std::string emptyObjects() {
  std::string body = "[{}";
  while (body.size() + 4 <= k32MiB) body += ",{}";
  return body + "]";
}

// An object of `members` (text ending in a comma, holding `member_values`
// values) and "zz": arrays down to the sixteenth level, the innermost filled
// with zeros up to exactly 1000000 values in all.
std::string insideBothLimits(const std::string& members, std::size_t member_values) {
  const std::size_t zeros = 1000000 - 1 - member_values - 15;
  std::string body = "{" + members + "\"zz\":" + std::string(15, '[') + "0";
  for (std::size_t i = 1; i < zeros; ++i) body += ",0";
  return body + std::string(15, ']') + "}";
}

std::size_t valueCount(const json& value) {
  std::size_t count = 1;
  if (value.is_structured()) {
    for (const json& item : value) count += valueCount(item);
  }
  return count;
}

int depthOf(const json& value) {
  int deepest = 0;
  if (!value.is_structured()) return 0;
  for (const json& item : value) deepest = std::max(deepest, depthOf(item));
  return deepest + 1;
}

struct Route {
  std::string name;
  std::string target;
  std::string code;
  std::string too_deep;
  std::string too_many;
  std::string inside_body;     // just inside both limits
  std::string inside_message;  // the route's next check refuses it
};

class BodyLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<LocalService::Impl>(test_support::loopbackConfig(jobs_.path()));
    // The completion route looks its job up before it reads the body.
    const RawResponse job =
        postJson(service_->port, "/api/jobs",
                 test_support::graphJobBody("drawing-1", json::object({{"units", "mm"}}),
                                            test_support::pngSignature())
                     .dump());
    ASSERT_EQ(job.status, 202) << job.body;
  }

  test_support::TempDir jobs_{"ravo-body-limits"};
  std::unique_ptr<LocalService::Impl> service_;
};

TEST_F(BodyLimits, EachJsonRouteRefusesHostileBodiesWithItsCodeAndText) {
  const std::vector<Route> routes = {
      {"job submission", "/api/jobs", "invalid_job_request",
       "Job body is not valid JSON: nesting deeper than 16 levels",
       "Job body is not valid JSON: more than 1000000 values", insideBothLimits("", 0),
       "Job body contains unknown field 'zz'"},
      {"completion decision", "/api/jobs/job-00000001/completion", "invalid_completion_decision",
       "Completion decision is nested deeper than 16 levels",
       "Completion decision has more than 1000000 values",
       insideBothLimits("\"schema_version\":\"m19-completion-decision-v1\",", 1),
       "Completion decision contains unknown field 'zz'"},
      {"pilot submission", "/api/pilot/jobs", "invalid_pilot_request",
       "Z23-Arev body is not valid JSON: nesting deeper than 16 levels",
       "Z23-Arev body is not valid JSON: more than 1000000 values", insideBothLimits("", 0),
       "Z23-Arev body contains unknown field 'zz'"},
      {"pilot review", "/api/pilot/jobs/pilot-00000001/review", "invalid_pilot_review",
       "Z23-Arev review is nested deeper than 16 levels",
       "Z23-Arev review has more than 1000000 values", insideBothLimits("", 0),
       "Z23-Arev pilot job was not found"},
  };
  const std::string deep = seventeenLevels();
  const std::string brackets = bracketsOnly();
  const std::string objects = emptyObjects();
  ASSERT_LE(objects.size(), k32MiB);
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    const json inside = json::parse(route.inside_body);
    ASSERT_EQ(depthOf(inside), 16);
    ASSERT_EQ(valueCount(inside), 1000000u);
    const struct {
      const char* shape;
      const std::string& body;
      const std::string& message;
    } cases[] = {
        {"17 levels", deep, route.too_deep},
        {"32 MiB of [", brackets, route.too_deep},
        {"32 MiB array of empty objects", objects, route.too_many},
        {"just inside both limits", route.inside_body, route.inside_message},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.shape);
      const RawResponse response = postJson(service_->port, route.target, c.body);
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.reason, "Bad Request");
      EXPECT_EQ(jsonBody(response),
                json({{"schema_version", "ravo-local-error-v1"},
                      {"error", {{"code", route.code}, {"message", c.message}}}}));
    }
  }
  EXPECT_EQ(service_->job_sequence, 1u);
  EXPECT_FALSE(service_->pilot->status("pilot-00000001").has_value());
}

// The whole body is read: "{}" then a NUL is no empty object but a syntax
// error at the NUL, on every route (the review's syntax errors are failed
// reviews).
TEST_F(BodyLimits, ANulByteIsASyntaxErrorNotTheEndOfTheBody) {
  const std::string body("{}\0garbage", 10);
  const std::string library =
      "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while "
      "parsing value - invalid literal; last read: '{}<U+0000>'; expected end of input";
  const struct {
    const char* target;
    int status;
    const char* code;
    std::string message;
  } routes[] = {
      {"/api/jobs", 400, "invalid_job_request", "Job body is not valid JSON: " + library},
      {"/api/jobs/job-00000001/completion", 400, "invalid_completion_decision", library},
      {"/api/pilot/jobs", 400, "invalid_pilot_request",
       "Z23-Arev body is not valid JSON: " + library},
      {"/api/pilot/jobs/pilot-00000001/review", 500, "pilot_review_failed", library},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.target);
    const RawResponse response = postJson(service_->port, route.target, body);
    EXPECT_EQ(response.status, route.status);
    EXPECT_EQ(jsonBody(response),
              json({{"schema_version", "ravo-local-error-v1"},
                    {"error", {{"code", route.code}, {"message", route.message}}}}));
  }
  EXPECT_EQ(service_->job_sequence, 1u);
}

}  // namespace
}  // namespace ravo
