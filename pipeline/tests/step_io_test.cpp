/*
 * Tests writeStep, readStep and makeStepHeaderDeterministic. One shape must give the same bytes on
 * repeat writes, on concurrent threads and in another process, and the header must carry a fixed
 * timestamp and product counter. A written and reread solid must measure the same, and bad shapes,
 * paths, contents and file names must be refused with set messages. Shapes come from buildModel on
 * the fixture graphs and are measured with measureModel. StepTest sets up OCCT before each test
 * and gives each test a temporary directory; HeaderTable reuses it to feed hand-made header text
 * to the rewriter.
 */
#include "pipeline/step_io.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "occt/occt_boundary.h"
#include "pipeline/measurement.h"
#include "pipeline/model_builder.h"
#include "pipeline/tests/model_fixtures.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::circle;
using test_support::outcomeOf;
using test_support::readFileBytes;
using test_support::thrownMessage;
using test_support::writeFileBytes;

class StepTest : public ::testing::Test {
 protected:
  // initializeOcct is called before every test of this fixture and of the derived HeaderTable, not
  // once per suite.
  void SetUp() override { initializeOcct(); }
  const test_support::TempDir dir_{"ravo-step-io"};
};

TEST_F(StepTest, SameShapeGivesIdenticalBytesInOneProcessAndAcrossProcesses) {
  const TopoDS_Shape shape = buildModel(test_support::holedPlateGraph()).shape;
  const fs::path first = dir_ / "first.step";
  const fs::path second = dir_ / "second.step";
  const fs::path other = dir_ / "other_process.step";
  writeStep(shape, first);
  writeStep(shape, second);
  // RAVO_STEP_PROBE names a program run as a child process with the output path as its only
  // argument. Both paths are quoted so that spaces survive the shell.
  const std::string command = std::string("\"") + RAVO_STEP_PROBE + "\" \"" + other.string() + "\"";
  // A non-zero status fails the test before any bytes are compared.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string bytes = readFileBytes(first);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(readFileBytes(second), bytes);
  EXPECT_EQ(readFileBytes(other), bytes);
}

TEST_F(StepTest, HeaderHasFixedTimestampCounterOneAndAp242Schema) {
  const fs::path path = dir_ / "plate.step";
  // Earlier writes in this process raise OCCT's own product counter.
  writeStep(buildModel(test_support::holedPlateGraph()).shape, dir_ / "warm_up.step");
  // Only this second file is checked, so its counter of 1 shows the value written does not depend
  // on earlier writes in the process.
  writeStep(buildModel(test_support::holedPlateGraph()).shape, path);
  const std::string text = readFileBytes(path);
  EXPECT_NE(text.find("FILE_NAME('Open CASCADE Shape Model','1970-01-01T00:00:00',("),
            std::string::npos);
  EXPECT_NE(text.find("FILE_DESCRIPTION(('Open CASCADE Model'),'2;1');"), std::string::npos);
  EXPECT_NE(text.find("AP242_MANAGED_MODEL_BASED_3D_ENGINEERING_MIM_LF"), std::string::npos);
  // Groups 1 and 3 take the translator name, and groups 2 and 4 take the number after it, for the
  // product's two name fields.
  const std::regex product(
      "PRODUCT\\('(Open CASCADE STEP translator [^' ]+) ([0-9]+)',\\s*'(Open CASCADE STEP "
      "translator [^' ]+) ([0-9]+)','',");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, product));
  EXPECT_EQ(match[2].str(), "1");
  EXPECT_EQ(match[4].str(), "1");
  EXPECT_NE(text.find("END-ISO-10303-21;"), std::string::npos);
}

TEST_F(StepTest, ConcurrentWritesStayIdentical) {
  const TopoDS_Shape shape = buildModel(test_support::holedPlateGraph()).shape;
  std::vector<std::thread> writers;
  std::vector<std::string> errors(3);
  // Each thread writes its own file and its own errors slot; the one shape is shared by all three.
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&, i] {
      errors[static_cast<std::size_t>(i)] =
          outcomeOf([&] { writeStep(shape, dir_ / ("w" + std::to_string(i) + ".step")); });
    });
  }
  // Threads are joined before errors are read, and all three files must then match byte for byte.
  for (std::thread& t : writers) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "ok");
  const std::string bytes = readFileBytes(dir_ / "w0.step");
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(readFileBytes(dir_ / "w1.step"), bytes);
  EXPECT_EQ(readFileBytes(dir_ / "w2.step"), bytes);
}

TEST_F(StepTest, RoundTripKeepsPlateMeasurement) {
  const BuiltModel model = buildModel(test_support::holedPlateGraph());
  const fs::path path = dir_ / "plate.step";
  writeStep(model.shape, path);
  // direct measures the shape in memory, so any difference comes from writing and reading STEP.
  const ModelMeasurement direct = measureModel(model.shape);
  const ModelMeasurement back = measureModel(readStep(path));
  EXPECT_NEAR(back.xmin, direct.xmin, 1e-6);
  EXPECT_NEAR(back.ymin, direct.ymin, 1e-6);
  EXPECT_NEAR(back.zmin, direct.zmin, 1e-6);
  EXPECT_NEAR(back.xmax, direct.xmax, 1e-6);
  EXPECT_NEAR(back.ymax, direct.ymax, 1e-6);
  EXPECT_NEAR(back.zmax, direct.zmax, 1e-6);
  // The holed plate yields two cylinders; the second assert keeps the loop in range of both
  // vectors.
  ASSERT_EQ(direct.cylinders.size(), 2u);
  ASSERT_EQ(back.cylinders.size(), direct.cylinders.size());
  for (std::size_t i = 0; i < back.cylinders.size(); ++i) {
    EXPECT_NEAR(back.cylinders[i].x, direct.cylinders[i].x, 1e-6);
    EXPECT_NEAR(back.cylinders[i].y, direct.cylinders[i].y, 1e-6);
    EXPECT_NEAR(back.cylinders[i].radius, direct.cylinders[i].radius, 1e-6);
  }
  // Ascending y: H2 (y 4) before H1 (y 5).
  EXPECT_NEAR(back.cylinders[0].radius, 2.5, 1e-6);
  EXPECT_NEAR(back.cylinders[1].radius, 1.5, 1e-6);
}

TEST_F(StepTest, ReadBackFlangeMeasuresTheBoreButNotTheOuterFace) {
  // The expected bounds fit an outer face of radius 10 about (2, 3): -8 = 2 - 10 in x, 13 = 3 + 10
  // in y, and 2 in z. Only the bore and the bolt hole count as cylinders.
  const BuiltModel model = buildModel(test_support::flangeGraph(
      2, 3, 10, 2, {circle("B", "F", 2, 3, 4), circle("P", "F", 9, 3, 1)}));
  const fs::path path = dir_ / "flange.step";
  writeStep(model.shape, path);
  const ModelMeasurement m = measureModel(readStep(path));
  ASSERT_EQ(m.cylinders.size(), 2u);
  // Same y: ordered by x, bore (x 2) before the bolt hole (x 9).
  EXPECT_NEAR(m.cylinders[0].x, 2.0, 1e-6);
  EXPECT_NEAR(m.cylinders[0].y, 3.0, 1e-6);
  EXPECT_NEAR(m.cylinders[0].radius, 4.0, 1e-6);
  EXPECT_NEAR(m.cylinders[1].x, 9.0, 1e-6);
  EXPECT_NEAR(m.cylinders[1].radius, 1.0, 1e-6);
  EXPECT_NEAR(m.xmin, -8.0, 1e-6);
  EXPECT_NEAR(m.ymax, 13.0, 1e-6);
  EXPECT_NEAR(m.zmax, 2.0, 1e-6);
}

TEST_F(StepTest, WriteRefusals) {
  // A default-constructed TopoDS_Shape is null and is refused with std::invalid_argument, while a
  // missing parent directory gives std::runtime_error naming the path.
  EXPECT_EQ(
      thrownMessage<std::invalid_argument>([&] { writeStep(TopoDS_Shape(), dir_ / "null.step"); }),
      "Cannot write a null shape to STEP");
  const fs::path missing = dir_ / "no_such_dir" / "plate.step";
  const TopoDS_Shape shape = buildModel(test_support::holedPlateGraph()).shape;
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { writeStep(shape, missing); }),
            "OCCT failed to write STEP file: " + missing.string());
}

// After start-up (SetUp) a refused read speaks only through its exception.
TEST_F(StepTest, ReadRefusals) {
  ::testing::internal::CaptureStdout();
  const fs::path no_roots = dir_ / "no_roots.step";
  // A well-formed file whose only data entity is a point, so it parses but leaves nothing to turn
  // into a shape.
  writeFileBytes(
      no_roots,
      "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('Open CASCADE Model'),'2;1');\n"
      "FILE_NAME('Open CASCADE Shape Model','1970-01-01T00:00:00',('Author'),(\n"
      "    'Open CASCADE'),'Open CASCADE STEP processor 7.6','Open CASCADE 7.6'\n"
      "  ,'Unknown');\n"
      "FILE_SCHEMA(('AP242_MANAGED_MODEL_BASED_3D_ENGINEERING_MIM_LF { 1 0 10303 442 1 1 4 "
      "}'));\nENDSEC;\nDATA;\n#1 = CARTESIAN_POINT('',(0.,0.,0.));\nENDSEC;\n"
      "END-ISO-10303-21;\n");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { readStep(no_roots); }),
            "OCCT STEP file contains no transferable roots: " + no_roots.string());

  const fs::path garbage = dir_ / "garbage.step";
  // Plain text with control bytes fails to parse and gets the same message as a missing file.
  writeFileBytes(garbage, "this is not a STEP file\n\x01\x02\n");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { readStep(garbage); }),
            "OCCT failed to read STEP file: " + garbage.string());

  const fs::path missing = dir_ / "missing.step";
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { readStep(missing); }),
            "OCCT failed to read STEP file: " + missing.string());
  // The captured output being empty shows that none of the three refusals printed to stdout.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// OCCT re-encodes a file name as UTF-8: a name that is not valid UTF-8 would
// land on another file, so it is refused and nothing is written or read.
TEST_F(StepTest, NamesThatAreNotUtf8AreRefusedWithoutTouchingAnyFile) {
  const TopoDS_Shape shape = buildModel(test_support::holedPlateGraph()).shape;
  const fs::path written = dir_ / "written";
  fs::create_directory(written);
  writeStep(shape, written / "plate.step");
  const std::string expected_bytes = readFileBytes(written / "plate.step");
  // The reason is the standard library's text for illegal_byte_sequence, appended after the path.
  const std::string reason = std::make_error_code(std::errc::illegal_byte_sequence).message();
  // The three names hold a lone non-UTF-8 byte, bytes never valid in UTF-8, and an embedded NUL.
  // The explicit length 8 keeps the NUL and the rest of the name.
  const std::vector<std::string> names{"caf\xe9.step", "x\xff\xfe.step",
                                       std::string("a\0b.step", 8)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path target = dir_ / "target";
    // target is emptied and remade on each pass, so is_empty below proves no file appeared under
    // any name.
    fs::remove_all(target);
    fs::create_directory(target);
    const fs::path path = target / name;
    // what() is a C string: a name with a NUL byte reads up to that byte.
    const std::string message =
        ("STEP file path is not valid UTF-8: " + path.string() + ": " + reason).c_str();
    EXPECT_EQ(thrownMessage<std::system_error>([&] { writeStep(shape, path); }), message);
    EXPECT_TRUE(fs::is_empty(target)) << "no file under another name";

    // A name with a NUL cannot be created on disk, so the read check runs only for the other
    // names.
    if (name.find('\0') == std::string::npos) {
      // A valid STEP file is copied under the bad name; the refusal and the unchanged bytes show
      // it was neither read nor rewritten.
      fs::copy_file(written / "plate.step", path);
      EXPECT_EQ(thrownMessage<std::system_error>([&] { readStep(path); }), message);
      EXPECT_EQ(readFileBytes(path), expected_bytes);
    }
  }
  // Valid UTF-8 beyond ASCII is taken as it is.
  const fs::path accented = dir_ / "caf\xc3\xa9.step";
  // The same shape under this name gives the same bytes and reads back as a non-null shape.
  writeStep(shape, accented);
  EXPECT_EQ(readFileBytes(accented), expected_bytes);
  EXPECT_FALSE(readStep(accented).IsNull());
}

// A small hand-made header in OCCT's layout.
std::string stepText(const std::string& timestamp, const std::string& product_name,
                     const std::string& context_name) {
  // The product name fills both name fields of PRODUCT and the context name goes into
  // PRODUCT_CONTEXT, so a case can show which of them the rewriter touches.
  return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('Open CASCADE Model'),'2;1');\n"
         "FILE_NAME('Open CASCADE Shape Model','" +
         timestamp +
         "',('Author'),(\n    'Open CASCADE'),'Open CASCADE STEP processor 7.6','Open CASCADE "
         "7.6'\n  ,'Unknown');\nENDSEC;\nDATA;\n#7 = PRODUCT('" +
         product_name + "',\n  '" + product_name + "','',(#8));\n#8 = PRODUCT_CONTEXT('" +
         context_name + "',#2,'mechanical');\nENDSEC;\nEND-ISO-10303-21;\n";
}

// An empty error means makeStepHeaderDeterministic must turn input into output; otherwise it must
// throw error and leave the file unchanged.
struct HeaderCase {
  std::string name;
  std::string input;
  std::string output;  // expected file when error is empty
  std::string error;
  friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<HeaderCase> headerCases() {
  // v ends with a blank, so v + "3" is the translator name followed by counter 3, and v alone has
  // an empty counter.
  const std::string v = "Open CASCADE STEP translator 7.6 ";
  const std::string fixed = "1970-01-01T00:00:00";
  // Any text works here, since the rewriter replaces whatever sits in the FILE_NAME timestamp with
  // the fixed value.
  const std::string clock = "2026-12-14T15:48:44";
  // In CounterThree the context keeps 3 because only the PRODUCT record is rewritten. In
  // RecordWithoutClose that record has no closing ";", so it runs to the end of the text and the
  // CONTEXT line's 4 becomes 1 too.
  return {
      {"TimestampReplaced", stepText(clock, v + "1", "x"), stepText(fixed, v + "1", "x"), ""},
      {"OddTimestampReplaced", stepText("whatever it holds", v + "1", "x"),
       stepText(fixed, v + "1", "x"), ""},
      {"CounterThreeBecomesOneInsideTheRecordOnly", stepText(clock, v + "3", v + "3"),
       stepText(fixed, v + "1", v + "3"), ""},
      {"CounterSeventeenBecomesOne", stepText(clock, v + "17", "x"), stepText(fixed, v + "1", "x"),
       ""},
      {"AlreadyDeterministicUnchanged", stepText(fixed, v + "1", v + "1"),
       stepText(fixed, v + "1", v + "1"), ""},
      {"RecordWithoutCloseRunsToTheEnd",
       "FILE_NAME('Open CASCADE Shape Model','" + clock + "',(\nPRODUCT('" + v + "4',\n'" + v +
           "4','',(#8))\n#8 = CONTEXT('" + v + "4')\n",
       "FILE_NAME('Open CASCADE Shape Model','" + fixed + "',(\nPRODUCT('" + v + "1',\n'" + v +
           "1','',(#8))\n#8 = CONTEXT('" + v + "1')\n",
       ""},
      {"EmptyTimestamp", stepText("", v + "1", "x"), "",
       "STEP header has an invalid FILE_NAME timestamp"},
      {"TimestampWithoutEnd", "FILE_NAME('Open CASCADE Shape Model','" + clock + "');\n", "",
       "STEP header has an invalid FILE_NAME timestamp"},
      {"MissingFileName",
       "HEADER;\nFILE_NAME('Other Model','" + clock + "',(\n#7 = PRODUCT('" + v + "1','" + v +
           "1','',(#8));\n",
       "", "STEP header is missing the OCCT FILE_NAME record"},
      {"FileNameIsCaseSensitive", "file_name('Open CASCADE Shape Model','" + clock + "',(\n", "",
       "STEP header is missing the OCCT FILE_NAME record"},
      {"MissingProduct",
       "FILE_NAME('Open CASCADE Shape Model','" + clock + "',(\n#7 = PRODUCT('Other',\n", "",
       "STEP data is missing the OCCT PRODUCT record"},
      {"ProductNameWithoutEnd",
       "FILE_NAME('Open CASCADE Shape Model','" + clock + "',(\n#7 = PRODUCT('" + v + "1);\n", "",
       "STEP data has an invalid OCCT PRODUCT record"},
      {"CounterWithLetter", stepText(clock, v + "1a", "x"), "",
       "STEP data has an invalid OCCT PRODUCT counter"},
      {"EmptyCounter", stepText(clock, v, "x"), "",
       "STEP data has an invalid OCCT PRODUCT counter"},
  };
}

// Deriving from StepTest gives each case the OCCT setup and its own temporary directory.
class HeaderTable : public StepTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderTable, RewritesOrRefuses) {
  const HeaderCase& c = GetParam();
  const fs::path path = dir_ / "header.step";
  // The input is written verbatim, whether or not it is a complete STEP file, since the rewriter
  // works on text.
  writeFileBytes(path, c.input);
  if (c.error.empty()) {
    makeStepHeaderDeterministic(path);
    EXPECT_EQ(readFileBytes(path), c.output);
  } else {
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { makeStepHeaderDeterministic(path); }),
              c.error);
    EXPECT_EQ(readFileBytes(path), c.input) << "a refused rewrite leaves the file as it was";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderTable, ::testing::ValuesIn(headerCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(StepTest, HeaderRewriteFileFailures) {
  const fs::path missing = dir_ / "missing.step";
  // A missing file fails at the reopen, before any header is read.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { makeStepHeaderDeterministic(missing); }),
            "Cannot reopen STEP file for deterministic header: " + missing.string());
  // A directory opens for reading on Linux but fails on the first read.
  const fs::path directory = dir_ / "a_directory.step";
  fs::create_directory(directory);
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { makeStepHeaderDeterministic(directory); }),
            "Cannot read STEP header for deterministic output: " + directory.string());
}

}  // namespace
}  // namespace ravo
