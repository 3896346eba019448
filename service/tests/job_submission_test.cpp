/*
 * Exercises the local service's job-submission path: which malformed bodies are refused and with
 * what exact message, the order in which those rules are checked, which client file names pass,
 * and what an accepted graph job leaves on disk and in the service. The Submission fixture builds
 * a LocalService::Impl over a temporary jobs directory, and ReaderSubmission rebuilds it with a
 * mock reader provider. Refusals are caught as std::invalid_argument through refusal(), while
 * other failures are read through outcomeOf. Several tests then inspect job_sequence and the jobs
 * map, under jobs_mutex, to check which failures consume a job number or register a job.
 */
#include "service/job_submission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/local_service_impl.h"
#include "service/tests/job_client.h"
#include "service/tests/service_test_support.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::encodeBase64;
using test_support::graphJobBody;
using test_support::hangBound;
using test_support::loopbackConfig;
using test_support::outcomeOf;
using test_support::pngSignature;
using test_support::readFileBytes;
using test_support::TempDir;
using test_support::thrownMessage;
using test_support::writeFileBytes;

// The default service accepts this body as it stands, so each case starts from a fresh copy and
// breaks exactly one rule.
nlohmann::json validBody() {
  return graphJobBody("drawing-1", nlohmann::json::object({{"units", "mm"}}), pngSignature());
}

class Submission : public ::testing::Test {
 protected:
  // Assigning a new Impl destroys any previous one, so a derived fixture can call this with its
  // own config instead of the base SetUp.
  void start(LocalServiceConfig config) {
    service_ = std::make_unique<LocalService::Impl>(std::move(config));
  }
  void SetUp() override { start(loopbackConfig(jobs_.path())); }
  // The what() of the refusal (std::invalid_argument) of a submission.
  std::string refusal(const std::string& body) {
    return thrownMessage<std::invalid_argument>([&] { handleJobSubmit(*service_, body); });
  }

  // Declared before service_, so the temporary directory is destroyed after the service that
  // writes into it.
  TempDir jobs_{"ravo-submission"};
  std::unique_ptr<LocalService::Impl> service_;
};

// Table-driven: each case edits a valid body, and its message must match the refusal exactly, not
// just by prefix.
TEST_F(Submission, RefusesEachBrokenRuleWithItsMessage) {
  using Edit = std::function<void(nlohmann::json&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"array body", [](nlohmann::json& b) { b = nlohmann::json::array(); },
       "Job body must be an object"},
      {"unknown key", [](nlohmann::json& b) { b["zzz"] = 1; },
       "Job body contains unknown field 'zzz'"},
      {"first unknown key in byte order",
       [](nlohmann::json& b) {
         // nlohmann::json keeps object keys sorted, so the dump emits "Alpha" before "zeta" ('A'
         // sorts below 'z'), and the first unknown key reported is 'Alpha'.
         b["zeta"] = 1;
         b["Alpha"] = 1;
       },
       "Job body contains unknown field 'Alpha'"},
      {"no schema", [](nlohmann::json& b) { b.erase("schema_version"); },
       "job: field 'schema_version' must be a string"},
      {"empty schema", [](nlohmann::json& b) { b["schema_version"] = ""; },
       "job: field 'schema_version' must not be empty"},
      {"other schema", [](nlohmann::json& b) { b["schema_version"] = "ravo-local-job-v2"; },
       "job.schema_version must be 'ravo-local-job-v1'"},
      {"numeric drawing id", [](nlohmann::json& b) { b["drawing_id"] = 7; },
       "job: field 'drawing_id' must be a string"},
      {"drawing id with a slash", [](nlohmann::json& b) { b["drawing_id"] = "a/b"; },
       "job.drawing_id contains unsafe characters or is too long"},
      {"drawing id of 129", [](nlohmann::json& b) { b["drawing_id"] = std::string(129, 'a'); },
       "job.drawing_id contains unsafe characters or is too long"},
      {"graph null", [](nlohmann::json& b) { b["graph"] = nullptr; },
       "job.graph must be a DimensionGraph object when supplied"},
      {"graph array", [](nlohmann::json& b) { b["graph"] = nlohmann::json::array(); },
       "job.graph must be a DimensionGraph object when supplied"},
      {"no graph, provider disabled",
       [](nlohmann::json& b) {
         // The default service has the reader provider disabled, so a declared dpi does not stand
         // in for the missing graph.
         b.erase("graph");
         b["declared_dpi"] = 300;
       },
       "job.graph is required when the reader provider is disabled"},
      {"no source", [](nlohmann::json& b) { b.erase("source_image"); },
       "job.source_image must be an object"},
      {"source string", [](nlohmann::json& b) { b["source_image"] = "x.png"; },
       "job.source_image must be an object"},
      {"source extra key", [](nlohmann::json& b) { b["source_image"]["width"] = 3; },
       "job.source_image contains unknown field 'width'"},
      {"no file name", [](nlohmann::json& b) { b["source_image"].erase("filename"); },
       "source_image: field 'filename' must be a string"},
      {"media type", [](nlohmann::json& b) { b["source_image"]["media_type"] = "image/PNG"; },
       "source_image.media_type must be 'image/png'"},
      {"empty data", [](nlohmann::json& b) { b["source_image"]["data_base64"] = ""; },
       "source_image: field 'data_base64' must not be empty"},
      {"data with line break",
       [](nlohmann::json& b) { b["source_image"]["data_base64"] = "iVBORw0K\nGgo="; },
       "source_image.data_base64 is not valid base64"},
      {"not a png",
       [](nlohmann::json& b) { b["source_image"]["data_base64"] = encodeBase64("GIF89a.."); },
       "source_image must contain PNG bytes"},
      {"seven signature bytes",
       [](nlohmann::json& b) {
         // A prefix one byte short of the signature is refused, so a partial signature does not
         // pass as PNG.
         b["source_image"]["data_base64"] = encodeBase64(pngSignature().substr(0, 7));
       },
       "source_image must contain PNG bytes"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the gtest output, since all cases share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    nlohmann::json body = validBody();
    c.edit(body);
    EXPECT_EQ(refusal(body.dump()), c.message);
  }
  // A syntax error stops the parse: nothing of the part read before it is
  // taken for the body.
  EXPECT_EQ(refusal("{\"a\": 1,}"),
            "Job body is not valid JSON: [json.exception.parse_error.101] parse error at line 1, "
            "column 9: syntax error while parsing object key - unexpected '}'; expected string "
            "literal");
  // The byte after "caf" is not valid UTF-8; the expected text shows the parser quoting it back as
  // the encoded U+FFFD.
  EXPECT_EQ(refusal("{\"schema_version\": \"caf\xE9\"}"),
            "Job body is not valid JSON: [json.exception.parse_error.101] parse error at line 1, "
            "column 25: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
            "last read: '\"caf\xEF\xBF\xBD\"'");
  // The parser is not asked to skip comments, so a trailing comment is a syntax error; only the
  // prefix is pinned here.
  EXPECT_EQ(refusal("{} // comment").rfind("Job body is not valid JSON: ", 0), 0u);
  // Broken UTF-8 that the parser quotes back comes out as U+FFFD, so the
  // refusal can be answered as JSON.
  for (const std::string& body :
       {std::string("{\"schema_version\":\"\xFF\"}"), std::string("{\"a\":\"\xE2\x82\"}"),
        std::string("{\"a\":\"\xED\xA0\x80\"}"), std::string("{\"a\":\"\xC0\xAF\"}")}) {
    // Four different ill-formed UTF-8 bodies, each of which must still give a refusal carrying the
    // usual prefix.
    const std::string message = refusal(body);
    EXPECT_EQ(message.rfind("Job body is not valid JSON: ", 0), 0u) << message;
    // nlohmann's dump throws on invalid UTF-8 by default, so this proves the message can be
    // embedded in a JSON reply.
    EXPECT_NO_THROW((void)nlohmann::json(message).dump()) << message;
  }
  // Deep nesting would grow quadratically once indented on disk; sixteen
  // levels of containers pass the parse (and fail later checks).
  auto nested = [](int levels) {
    // Depth is the outer object plus levels - 1 arrays: nested(16) is 16 levels and passes the
    // parse, while nested(17) is 17 and is refused.
    return "{\"graph\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(refusal(nested(16)), "job: field 'schema_version' must be a string");
  EXPECT_EQ(refusal(nested(17)), "Job body is not valid JSON: nesting deeper than 16 levels");
  // Two hundred thousand levels get the same depth refusal, not a parse error from the underlying
  // parser.
  EXPECT_EQ(refusal(nested(200000)), "Job body is not valid JSON: nesting deeper than 16 levels");
  // Whichever comes first in the text decides.
  const std::string too_deep = std::string(17, '[');
  // The syntax error "[1,]" comes before the 17 open arrays in the text, so a parse_error is
  // reported, not the depth limit.
  EXPECT_EQ(refusal("{\"a\": [1,], \"b\": " + too_deep)
                .rfind("Job body is not valid JSON: [json.exception.parse_error.", 0),
            0u);
  // Here the outer object and 17 arrays pass 16 levels before the parser reaches the malformed
  // "1,]", so the depth refusal wins.
  EXPECT_EQ(refusal("{\"b\": " + too_deep + "1,]"),
            "Job body is not valid JSON: nesting deeper than 16 levels");
  // Nothing refused before the job number was drawn leaves a trace.
  EXPECT_EQ(service_->job_sequence, 0u);
  // Together with job_sequence staying 0, this shows every refusal above happened before a job
  // number was drawn.
  EXPECT_TRUE(service_->jobs.empty());
}

// The body is read in time linear in its length. An array of 300000 empty
// objects (900 KB) takes a fraction of a second; a parser that searched the
// array again after each object it ended took minutes, slower still in a slow
// build, so the bound stretches with the build.
TEST_F(Submission, ALongArrayOfObjectsIsParsedInLinearTime) {
  // The schema is valid, so the body is read in full and then refused for its one unknown key
  // "many"; 300000 entries of three bytes each make about 900 KB.
  std::string body = "{\"schema_version\": \"ravo-local-job-v1\", \"many\": [{}";
  for (int i = 1; i < 300000; ++i) body += ",{}";
  body += "]}";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal(body), "Job body contains unknown field 'many'");
  // hangBound scales the ten-second base by the build's slowdown, as the comment above describes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, hangBound(std::chrono::seconds(10)));
}

// For each pair of rules, the message must come from the rule checked earlier, even though the
// body breaks both.
TEST_F(Submission, EarlierRuleDecidesWhenSeveralBreak) {
  using Edit = std::function<void(nlohmann::json&)>;
  struct Case {
    std::string name;
    Edit first;   // breaks the rule checked earlier
    Edit second;  // breaks a rule checked later
    std::string message;
  };
  const Edit unknown_key = [](nlohmann::json& b) { b["extra"] = 1; };
  const Edit bad_schema = [](nlohmann::json& b) { b["schema_version"] = "v0"; };
  const Edit bad_drawing = [](nlohmann::json& b) { b["drawing_id"] = "a b"; };
  const Edit bad_graph_name = [](nlohmann::json& b) { b["graph_filename"] = "part.txt"; };
  const Edit null_graph = [](nlohmann::json& b) { b["graph"] = nullptr; };
  const Edit no_graph = [](nlohmann::json& b) { b.erase("graph"); };
  const Edit no_source = [](nlohmann::json& b) { b.erase("source_image"); };
  const Edit source_extra = [](nlohmann::json& b) { b["source_image"]["extra"] = 1; };
  const Edit bad_file = [](nlohmann::json& b) { b["source_image"]["filename"] = "x.gif"; };
  const Edit bad_media = [](nlohmann::json& b) { b["source_image"]["media_type"] = "image/gif"; };
  // A single character cannot be valid base64, so this breaks the data rule.
  const Edit bad_data = [](nlohmann::json& b) { b["source_image"]["data_base64"] = "x"; };
  const std::vector<Case> cases = {
      {"unknown key before schema", unknown_key, bad_schema,
       "Job body contains unknown field 'extra'"},
      {"schema before drawing id", bad_schema, bad_drawing,
       "job.schema_version must be 'ravo-local-job-v1'"},
      {"drawing id before graph name", bad_drawing, bad_graph_name,
       "job.drawing_id contains unsafe characters or is too long"},
      {"graph name before graph", bad_graph_name, null_graph,
       "job.graph_filename must be a safe .json basename"},
      {"graph before source", null_graph, no_source,
       "job.graph must be a DimensionGraph object when supplied"},
      {"missing graph before source", no_graph, no_source,
       "job.graph is required when the reader provider is disabled"},
      {"source keys before file name", source_extra, bad_file,
       "job.source_image contains unknown field 'extra'"},
      {"file name before media type", bad_file, bad_media,
       "source_image.filename must be a safe .png basename"},
      {"media type before data", bad_media, bad_data,
       "source_image.media_type must be 'image/png'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json body = validBody();
    // Each pair of edits touches different keys, so applying second before first yields the same
    // body either way.
    c.second(body);
    c.first(body);
    EXPECT_EQ(refusal(body.dump()), c.message);
  }
}

// The table shows the rules: the final extension must equal the given one in any letter case, the
// stem must be non-empty, no slash, backslash or space is allowed, and the whole name may have at
// most 128 characters (123 letters plus ".json" pass; 124 do not).
TEST_F(Submission, ClientFileNames) {
  struct Case {
    std::string name;
    std::string extension;
    bool accepted;
  };
  const Case cases[] = {
      {"part.json", ".json", true},
      {"PART.JSON", ".json", true},
      {"part..json", ".json", true},
      {"part.v2.json", ".json", true},
      {"drawing.png", ".png", true},
      {"Drawing.PnG", ".png", true},
      {"part.json.bak", ".json", false},
      {"part", ".json", false},
      {".json", ".json", false},
      {"a/part.json", ".json", false},
      {"a\\part.json", ".json", false},
      {"part.png", ".json", false},
      {"par t.json", ".json", false},
      {std::string(124, 'a') + ".json", ".json", false},
      {std::string(123, 'a') + ".json", ".json", true},
      // Files the service keeps in a job directory, in any letter case.
      {"job_state.json", ".json", false},
      {"JOB_STATE.JSON", ".json", false},
      {"Completion_Transition.json", ".json", false},
      {"reader_normalized.png", ".png", false},
      {"READER_NORMALIZED.PNG", ".png", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isClientFileName(c.name, c.extension), c.accepted) << c.name;
  }
}

// Through a submission, a rejected name yields the message of the field it was placed in,
// including names with a trailing ".tmp".
TEST_F(Submission, ReservedAndUnsafeNamesGetTheirFieldsMessages) {
  struct Case {
    std::string field;
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"graph_filename", "job_state.json", "job.graph_filename must be a safe .json basename"},
      {"graph_filename", "Job_State.JSON", "job.graph_filename must be a safe .json basename"},
      {"graph_filename", "completion_transition.json",
       "job.graph_filename must be a safe .json basename"},
      {"graph_filename", "part.json.tmp", "job.graph_filename must be a safe .json basename"},
      {"graph_filename", "part", "job.graph_filename must be a safe .json basename"},
      {"filename", "reader_normalized.png", "source_image.filename must be a safe .png basename"},
      {"filename", "drawing.png.tmp", "source_image.filename must be a safe .png basename"},
      {"filename", "../drawing.png", "source_image.filename must be a safe .png basename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json body = validBody();
    // The source file name sits inside source_image, while graph_filename is a top-level key.
    if (c.field == "filename") {
      body["source_image"]["filename"] = c.name;
    } else {
      body[c.field] = c.name;
    }
    EXPECT_EQ(refusal(body.dump()), c.message);
  }
}

TEST_F(Submission, GraphJobDirectoryAndResponse) {
  nlohmann::json body = validBody();
  // The keys are in unsorted order here, so the stored file below shows how the graph is
  // rewritten.
  body["graph"] = {{"views", nlohmann::json::array()},
                   {"units", "mm"},
                   {"entities", {{{"z", 1}, {"a", 2}}}},
                   {"part_class", "prismatic"},
                   {"constraints", nlohmann::json::array()}};
  body["graph_filename"] = "Part.V2.JSON";
  // A graph job does not check declared_dpi, so even a string value is accepted.
  body["declared_dpi"] = "ignored for graph jobs";
  // The response is an ordered_json, so comparing dumps also pins the order of its keys.
  const nlohmann::ordered_json response = handleJobSubmit(*service_, body.dump());
  EXPECT_EQ(response.dump(),
            nlohmann::ordered_json({{"schema_version", "ravo-local-submit-v1"},
                                    {"job_id", "job-00000001"},
                                    {"status", "queued"},
                                    {"status_url", "/api/jobs/job-00000001"},
                                    {"result_url", "/api/jobs/job-00000001/result"}})
                .dump());
  const fs::path directory = jobs_.path() / "job-00000001";
  EXPECT_EQ(readFileBytes(directory / "drawing.png"), pngSignature());
  const std::string stored = readFileBytes(directory / "Part.V2.JSON");
  // The graph is stored under the client's name with its letter case kept, with keys sorted,
  // two-space indentation and a trailing newline.
  EXPECT_EQ(
      stored,
      "{\n  \"constraints\": [],\n  \"entities\": [\n    {\n      \"a\": 2,\n      \"z\": 1\n"
      "    }\n  ],\n  \"part_class\": \"prismatic\",\n  \"units\": \"mm\",\n  \"views\": []\n}\n");
  const nlohmann::json state = nlohmann::json::parse(readFileBytes(directory / "job_state.json"));
  EXPECT_EQ(state.at("job_id"), "job-00000001");
  EXPECT_EQ(state.at("graph_filename"), "Part.V2.JSON");
  EXPECT_EQ(state.at("reader_provider_input"), false);

  // Held until the end of the test; jobs is only read under jobs_mutex.
  std::lock_guard lock(service_->jobs_mutex);
  ASSERT_EQ(service_->jobs.count("job-00000001"), 1u);
  const JobRecord& record = *service_->jobs.at("job-00000001");
  EXPECT_EQ(record.graph_path, directory / "Part.V2.JSON");
  EXPECT_EQ(record.source_path, directory / "drawing.png");
  EXPECT_EQ(record.drawing_id, "drawing-1");
}

// formatJobId pads to eight digits; larger numbers are printed in full without truncation.
TEST_F(Submission, JobNumbersContinueAndGrowPastEightDigits) {
  EXPECT_EQ(formatJobId(1), "job-00000001");
  EXPECT_EQ(formatJobId(99999999), "job-99999999");
  EXPECT_EQ(formatJobId(123456789), "job-123456789");
  {
    std::lock_guard lock(service_->jobs_mutex);
    // Set under the lock; the next submission draws job_sequence + 1, that is 100000000, whose
    // directory is created unpadded.
    service_->job_sequence = 99999999;
  }
  EXPECT_EQ(handleJobSubmit(*service_, validBody().dump())["job_id"], "job-100000000");
  EXPECT_TRUE(fs::is_directory(jobs_.path() / "job-100000000"));
}

TEST_F(Submission, StorageFailureConsumesTheNumberAndRegistersNothing) {
  // A plain file where the job directory must go.
  writeFileBytes(jobs_.path() / "job-00000001", "in the way");
  const std::string failure = outcomeOf([&] { handleJobSubmit(*service_, validBody().dump()); });
  // A storage failure is a runtime_error, not a refusal, so it is read through outcomeOf, whose
  // text starts with the exception type.
  EXPECT_EQ(failure.rfind("runtime_error: Cannot create local job directory: ", 0), 0u) << failure;
  // Number 1 was consumed by the failed attempt, so the next job gets number 2.
  EXPECT_EQ(handleJobSubmit(*service_, validBody().dump())["job_id"], "job-00000002");
}

// A mock provider whose one fixture has no readings, so every binding fails.
class ReaderSubmission : public Submission {
 protected:
  // Overrides without calling Submission::SetUp, so only the mock-provider service is built, and
  // it reads its manifest from fixtures_.
  void SetUp() override {
    writeFileBytes(fixtures_.path() / "sheet-1.json",
                   R"({"drawing_id": "sheet-1", "dimension_graph": null, "readings": [],
                       "errors": []})");
    writeFileBytes(fixtures_.path() / "manifest.json",
                   R"({"schema_version": "ravo-reader-mock-manifest-v1",
                       "cases": [{"drawing_id": "sheet-1", "response": "sheet-1.json"}]})");
    LocalServiceConfig config = loopbackConfig(jobs_.path());
    config.reader_provider.kind = ReaderProviderKind::mock;
    config.reader_provider.source = fixtures_.path() / "manifest.json";
    config.reader_provider.source_root = fixtures_.path();
    start(std::move(config));
  }
  // Drops the graph so the provider must run, and uses a real example PNG so the source passes its
  // checks and reaches the provider.
  nlohmann::json drawingBody(const nlohmann::json& dpi, const std::string& drawing_id = "sheet-1") {
    nlohmann::json body = validBody();
    body.erase("graph");
    body["drawing_id"] = drawing_id;
    body["source_image"]["data_base64"] =
        encodeBase64(readFileBytes(fs::path(RAVO_SOURCE_DIR) / "examples" / "plate_front.png"));
    body["declared_dpi"] = dpi;
    return body;
  }
  TempDir fixtures_{"ravo-submission-fixtures"};
};

TEST_F(ReaderSubmission, DeclaredDpiBounds) {
  const std::string missing = "job.declared_dpi must be supplied for reader-provider jobs";
  const std::string range = "job.declared_dpi must be finite and between 72 and 1200";
  struct Case {
    nlohmann::json dpi;
    std::string message;  // empty: passes the dpi check
  };
  // Null and the string "300" count as missing, since only a number is accepted; the bounds 72 and
  // 1200 are inclusive and fractions are allowed.
  const Case cases[] = {
      {nullptr, missing}, {"300", missing}, {71.999, range}, {1200.001, range},
      {-1, range},        {72, ""},         {1200, ""},      {300.5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi.dump());
    // The sole fixture cannot be bound, so even a valid dpi ends in a later refusal; refusal()
    // therefore always has a message to compare.
    const std::string message = refusal(drawingBody(c.dpi).dump());
    if (c.message.empty()) {
      EXPECT_NE(message, missing);
      EXPECT_NE(message, range);
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  nlohmann::json absent = drawingBody(300);
  absent.erase("declared_dpi");
  EXPECT_EQ(refusal(absent.dump()), missing);
}

TEST_F(ReaderSubmission, DpiIsCheckedAfterTheNamesAndBeforeTheSource) {
  // A dpi of 10 is out of range, and that refusal comes before the missing source is noticed.
  nlohmann::json late = drawingBody(10);
  late.erase("source_image");
  EXPECT_EQ(refusal(late.dump()), "job.declared_dpi must be finite and between 72 and 1200");
  nlohmann::json early = drawingBody(10);
  // A bad graph_filename is reported before the dpi, so names are checked first.
  early["graph_filename"] = "part";
  EXPECT_EQ(refusal(early.dump()), "job.graph_filename must be a safe .json basename");
}

TEST_F(ReaderSubmission, ProviderAndBindingFailures) {
  // The fixture has no readings: the binder yields no graph.
  const std::string unbound = refusal(drawingBody(300).dump());
  // A binding that yields no graph is a refusal (invalid_argument) with this prefix.
  EXPECT_EQ(unbound.rfind("Reader provider output was rejected: ", 0), 0u) << unbound;
  // No fixture for the drawing: a provider failure that is not a refusal.
  EXPECT_EQ(outcomeOf([&] { handleJobSubmit(*service_, drawingBody(300, "sheet-2").dump()); }),
            "runtime_error: Reader mock has no fixture for 'sheet-2'");
  // Both consumed a job number and registered nothing; the source stays.
  std::lock_guard lock(service_->jobs_mutex);
  // Both attempts drew a number, 1 and 2, yet neither was registered in jobs.
  EXPECT_EQ(service_->job_sequence, 2u);
  EXPECT_TRUE(service_->jobs.empty());
  // The source was written before the provider ran, but job_state.json was never written for the
  // failed job.
  EXPECT_TRUE(fs::exists(jobs_.path() / "job-00000002" / "drawing.png"));
  EXPECT_FALSE(fs::exists(jobs_.path() / "job-00000002" / "job_state.json"));
}

}  // namespace
}  // namespace ravo
