/*
 * Tests the OCCT boundary layer. guardOcct must turn each Standard_Failure kind into a
 * runtime_error reading "OCCT <type>: <message>". It must also return the callable's value and let
 * non-OCCT exceptions through unchanged. initializeOcct, called twice, must leave the default
 * messenger with no standard-output printer and must leave the step schema parameter settable.
 * After that, a STEP write and read print nothing.
 */
#include "occt/occt_boundary.h"

#include <gtest/gtest.h>

#include <Interface_Static.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_PrinterOStream.hxx>
#include <Standard_ConstructionError.hxx>
#include <Standard_DomainError.hxx>
#include <Standard_NullObject.hxx>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/model_builder.h"
#include "pipeline/step_io.h"
#include "pipeline/tests/model_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

struct FailureCase {
  std::string name;
  std::function<void()> raise;
  std::string expected;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

// Each case throws one OCCT exception type. A null object with no message must still produce the
// type prefix followed by an empty message.
std::vector<FailureCase> failureCases() {
  return {
      {"ConstructionError", [] { throw Standard_ConstructionError("prism of a flat face"); },
       "OCCT Standard_ConstructionError: prism of a flat face"},
      {"DomainError", [] { throw Standard_DomainError("outside"); },
       "OCCT Standard_DomainError: outside"},
      {"NullObjectWithoutMessage", [] { throw Standard_NullObject(); },
       "OCCT Standard_NullObject: "},
      {"PlainFailure", [] { throw Standard_Failure("base"); }, "OCCT Standard_Failure: base"},
  };
}

class GuardOcctTable : public ::testing::TestWithParam<FailureCase> {};

TEST_P(GuardOcctTable, TurnsFailureIntoRuntimeError) {
  const FailureCase& c = GetParam();
  EXPECT_EQ(test_support::thrownMessage<std::runtime_error>([&] { guardOcct(c.raise); }),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, GuardOcctTable, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return info.param.name; });

TEST(GuardOcct, ReturnsTheValueAndLetsOwnExceptionsThrough) {
  // A non-throwing callable's result is passed back as is, and an invalid_argument keeps its own
  // type and text instead of being wrapped.
  EXPECT_EQ(guardOcct([] { return 42; }), 42);
  EXPECT_EQ(test_support::thrownMessage<std::invalid_argument>(
                [] { guardOcct([]() -> int { throw std::invalid_argument("M2 own refusal"); }); }),
            "M2 own refusal");
}

// Counts printers on the process-wide default messenger that are OStream printers, which write to
// standard output.
int standardOutputPrinters() {
  int count = 0;
  const Message_SequenceOfPrinters& printers = Message::DefaultMessenger()->Printers();
  for (Message_SequenceOfPrinters::Iterator it(printers); it.More(); it.Next()) {
    if (it.Value()->IsKind(STANDARD_TYPE(Message_PrinterOStream))) ++count;
  }
  return count;
}

// Only this test touches the process-wide start-up state in this executable.
TEST(InitializeOcct, SilencesStandardOutputAndEnablesTheStepSchema) {
  ASSERT_GT(standardOutputPrinters(), 0) << "OCCT starts with a standard-output printer";
  // The second call checks that repeating the start-up is harmless: the count must still be zero
  // afterwards.
  initializeOcct();
  initializeOcct();
  EXPECT_EQ(standardOutputPrinters(), 0);
  // The schema parameter must accept this value once start-up has run.
  EXPECT_TRUE(Interface_Static::SetCVal("write.step.schema", "AP242DIS"));

  const test_support::TempDir dir("ravo-occt-boundary");
  const std::filesystem::path path = dir / "quiet.step";
  const TopoDS_Shape shape = buildModel(test_support::holedPlateGraph()).shape;
  ::testing::internal::CaptureStdout();
  // The write and the read both run inside the stdout capture, so any OCCT output from either
  // would break the empty-string check.
  writeStep(shape, path);
  readStep(path);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace ravo
