/*
 * Tests the reader providers that makeReaderProvider builds from a kind, a source and a source
 * root. The disabled kind gives no provider. The file kind reads <drawing_id>.json from a
 * directory at each request. The mock kind loads every fixture named in its manifest when built
 * and serves copies of them. Further tests pin the exact kind names, the configuration checks, the
 * 16-level and 1000000-value JSON limits, the drawing-id and source-root path rules, and that
 * messages from files holding bytes that are not UTF-8 survive JSON encoding. Outcomes are
 * compared as the "type: message" strings or "ok" that outcomeOf yields.
 */
#include "intake/reader/reader_provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "intake/reader/provider_files.h"
#include "intake/reader/tests/reader_test_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::arrayOfValues;
using test_support::nestedArrays;
using test_support::outcomeOf;
using test_support::TempDir;
using test_support::valueCount;
using test_support::withPad;
using test_support::writeFileBytes;

// A valid response with a single d_width reading; the value parameter lets a test tell one version
// of a file from the next.
std::string responseText(const std::string& drawing_id, double value = 25.0) {
  ordered_json reading = {{"constraint_id", "d_width"},
                          {"value", value},
                          {"confidence", 0.95},
                          {"origin", "source_text"},
                          {"source_bbox", {12, 30, 40, 10}}};
  return ordered_json{{"drawing_id", drawing_id},
                      {"dimension_graph", nullptr},
                      {"readings", ordered_json::array({reading})},
                      {"errors", ordered_json::array()}}
      .dump(2);
}

TEST(ReaderProviderKind, ParsesOnlyTheExactNames) {
  EXPECT_EQ(parseReaderProviderKind("disabled"), ReaderProviderKind::disabled);
  EXPECT_EQ(parseReaderProviderKind("mock"), ReaderProviderKind::mock);
  EXPECT_EQ(parseReaderProviderKind("file"), ReaderProviderKind::file);
  EXPECT_EQ(parseReaderProviderKind("embedded"), ReaderProviderKind::embedded);
  // Names are matched exactly: a different case, a surrounding space and the empty string are all
  // refused, each echoed in the message.
  for (const std::string text : {"Mock", " mock", "mock ", "", "FILE", "none"}) {
    EXPECT_EQ(outcomeOf([&] { parseReaderProviderKind(text); }),
              "invalid_argument: Unknown reader provider kind '" + text + "'");
  }
}

TEST(MakeReaderProvider, ChecksItsConfiguration) {
  TempDir dir;
  fs::create_directories(dir / "responses");
  writeFileBytes(dir / "plain.txt", "x");
  const fs::path responses = dir / "responses";
  struct Case {
    const char* what;
    ReaderProviderConfig config;
    std::string expected;
  };
  // Each config is {kind, source, source root}. The file kind needs only an existing directory as
  // its source, while mock and embedded need both the source and the root.
  const std::vector<Case> cases = {
      {"mock without source",
       {ReaderProviderKind::mock, "", dir.path()},
       "invalid_argument: Mock reader provider requires manifest source and source_root"},
      {"mock without root",
       {ReaderProviderKind::mock, dir / "m.json", ""},
       "invalid_argument: Mock reader provider requires manifest source and source_root"},
      {"file without source",
       {ReaderProviderKind::file, "", dir.path()},
       "invalid_argument: File reader provider requires a response directory"},
      {"file source missing",
       {ReaderProviderKind::file, dir / "absent", ""},
       "invalid_argument: Reader file provider source must be an existing directory"},
      {"file source is a file",
       {ReaderProviderKind::file, dir / "plain.txt", ""},
       "invalid_argument: Reader file provider source must be an existing directory"},
      {"embedded without root",
       {ReaderProviderKind::embedded, dir / "m.json", ""},
       "invalid_argument: Embedded reader provider requires manifest source and source_root"},
      {"embedded without source",
       {ReaderProviderKind::embedded, "", dir.path()},
       "invalid_argument: Embedded reader provider requires manifest source and source_root"},
      {"embedded builds its provider from the manifest",
       {ReaderProviderKind::embedded, dir / "m.json", dir.path()},
       "runtime_error: Embedded reader manifest is invalid JSON: Reader provider cannot open "
       "response: " +
           (dir / "m.json").string()},
      {"impossible kind",
       {static_cast<ReaderProviderKind>(7), responses, dir.path()},
       "logic_error: Unknown reader provider kind"},
  };
  for (const Case& c : cases) {
    // The embedded case with both paths set passes the configuration check and then fails reading
    // the absent m.json, so construction already reads the manifest. A cast value outside the enum
    // yields logic_error.
    EXPECT_EQ(outcomeOf([&] { makeReaderProvider(c.config); }), c.expected) << c.what;
  }
}

TEST(MakeReaderProvider, DisabledIsEmptyEvenWithSources) {
  TempDir dir;
  // The disabled kind returns null without looking at its paths, which here do not even exist.
  EXPECT_EQ(makeReaderProvider({ReaderProviderKind::disabled, dir / "x", dir / "y"}), nullptr);
}

class FileProvider : public ::testing::Test {
 protected:
  fs::path responses() const { return dir_ / "responses"; }
  TempDir dir_;
};

TEST_F(FileProvider, ServesTheCurrentFileAtEachRead) {
  writeFileBytes(responses() / "plate-7.json", responseText("plate-7", 25.0));
  // An empty source root is fine for this kind.
  const auto provider = makeReaderProvider({ReaderProviderKind::file, responses(), ""});
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->name(), "file");
  // The image path plays no part in the file provider's read.
  AgentReaderResponse response = provider->read({"plate-7", dir_ / "unused.png", ""});
  ASSERT_EQ(response.readings.size(), 1u);
  EXPECT_EQ(response.drawing_id, "plate-7");
  EXPECT_DOUBLE_EQ(*response.readings[0].value, 25.0);

  // Rewriting the file between reads changes the value served, so nothing is cached between
  // requests.
  writeFileBytes(responses() / "plate-7.json", responseText("plate-7", 31.5));
  response = provider->read({"plate-7", "", ""});
  EXPECT_DOUBLE_EQ(*response.readings[0].value, 31.5);

  // A file added after construction is found too.
  writeFileBytes(responses() / "later.json", responseText("later"));
  EXPECT_EQ(provider->read({"later", "", ""}).drawing_id, "later");
}

TEST_F(FileProvider, ReportsMissingAndMismatchedFiles) {
  // wrong.json names another drawing and broken.json is an empty object, covering the identity
  // check and the schema check that follow a successful open.
  writeFileBytes(responses() / "wrong.json", responseText("other"));
  writeFileBytes(responses() / "broken.json", "{}");
  const auto provider = makeReaderProvider({ReaderProviderKind::file, responses(), ""});
  EXPECT_EQ(outcomeOf([&] {
              provider->read({"absent", "", ""});
            }),
            "runtime_error: Reader provider cannot open response: " +
                (responses() / "absent.json").string());
  EXPECT_EQ(outcomeOf([&] {
              provider->read({"wrong", "", ""});
            }),
            "runtime_error: Reader provider response identity does not match request 'wrong'");
  EXPECT_EQ(outcomeOf([&] {
              provider->read({"broken", "", ""});
            }),
            "runtime_error: Agent-Reader v2 response '" + (responses() / "broken.json").string() +
                "' is invalid: root: missing required field 'drawing_id'");
}

// Before any document is built: a response (four levels deep) may be
// nested 16 levels and hold 1000000 values, and no more.
TEST_F(FileProvider, ReadsResponsesWithinTheJsonLimitsOnly) {
  fs::create_directories(responses());
  const auto provider = makeReaderProvider({ReaderProviderKind::file, responses(), ""});
  const std::string invalid = "runtime_error: Agent-Reader v2 response '" +
                              (responses() / "plate.json").string() + "' is invalid";
  // A response of no readings and `errors` error texts.
  const auto withErrors = [](std::size_t errors) {
    std::string text = R"({"drawing_id":"plate","dimension_graph":null,"readings":[],"errors":[)";
    for (std::size_t i = 0; i < errors; ++i) text += i == 0 ? "\"e\"" : ",\"e\"";
    return text + "]}";
  };
  // The root object, its string, its null and its two arrays make 5 values; 999995 error texts
  // bring the total to exactly 1000000.
  ASSERT_EQ(valueCount(nlohmann::json::parse(withErrors(999995))), 1000000u);
  const struct {
    const char* what;
    std::string text;
    std::string outcome;
  } cases[] = {
      {"16 levels", withPad(responseText("plate"), nestedArrays(15)),
       invalid + ": root: unknown field 'pad'"},
      {"17 levels", withPad(responseText("plate"), nestedArrays(16)),
       invalid + " JSON: nesting deeper than 16 levels"},
      {"1000000 values", withErrors(999995), "ok"},
      {"1000001 values", withErrors(999996), invalid + " JSON: more than 1000000 values"},
  };
  // responseText is four levels deep, so a pad of 15 arrays at the root reaches 16 in all. That
  // passes the JSON limit and is then refused by the response schema as an unknown field, while 16
  // arrays reach 17 and are refused as JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFileBytes(responses() / "plate.json", c.text);
    EXPECT_EQ(outcomeOf([&] { provider->read({"plate", "", ""}); }), c.outcome);
  }
}

TEST_F(FileProvider, RelativeDirectoryFollowsTheCurrentDirectory) {
  writeFileBytes(responses() / "plate.json", responseText("plate"));
  const fs::path before = fs::current_path();
  // The provider keeps the relative directory and resolves it against the working directory at
  // each read, as the relative path in the error shows. The working directory is restored on both
  // exits so later tests do not run inside the temporary directory.
  fs::current_path(dir_.path());
  try {
    const auto provider = makeReaderProvider({ReaderProviderKind::file, "responses", ""});
    EXPECT_EQ(provider->read({"plate", "", ""}).drawing_id, "plate");
    EXPECT_EQ(outcomeOf([&] {
                provider->read({"absent", "", ""});
              }),
              "runtime_error: Reader provider cannot open response: responses/absent.json");
  } catch (...) {
    fs::current_path(before);
    throw;
  }
  fs::current_path(before);
}

// Unsafe drawing ids must be refused before any path is built from them. Each
// row places a valid response exactly where the unchecked id would lead, so a
// missing check would succeed (or fail differently) instead of refusing.
// Source-root rows check that relative paths stay inside their root, with
// links resolved and letter case compared exactly.
TEST(PathSafety, RefusesUnsafeDrawingIdsAndEscapesFromTheSourceRoot) {
  TempDir dir;
  const fs::path responses = dir / "cases" / "responses";
  const fs::path root = dir / "tree" / "Root";
  fs::create_directories(responses);
  writeFileBytes(root / "inside" / "x.json", "{}");
  writeFileBytes(dir / "tree" / "root" / "x.json", "{}");  // sibling differing only in case
  writeFileBytes(dir / "tree" / "other" / "x.json", "{}");
  // case-twin points at the sibling that differs only in case, outside leads to a sibling tree,
  // and inner-link stays inside Root; only the last may be followed.
  fs::create_symlink(dir / "tree" / "root", root / "case-twin");
  fs::create_symlink("../other", root / "outside");
  fs::create_symlink("inside", root / "inner-link");
  // Drawing-id rows use this file provider, whose read joins the id to the responses directory.
  const auto provider = makeReaderProvider({ReaderProviderKind::file, responses, ""});

  enum class Check { drawing_id, source_root };
  struct Case {
    Check check;
    std::string input;
    fs::path decoy;  // where an unchecked drawing id would read (empty: none)
    std::string expected;
  };
  const std::string unsafeId = "invalid_argument: Reader request drawing_id is unsafe";
  const std::string notRelative =
      "invalid_argument: Manifest file must be a non-empty relative path";
  const std::string escapes = "invalid_argument: Manifest file must not escape its source root";
  const std::string outside = "invalid_argument: Manifest file escapes its source root";
  const std::vector<Case> cases = {
      {Check::drawing_id, "..", responses / "...json", unsafeId},
      {Check::drawing_id, "../x", responses.parent_path() / "x.json", unsafeId},
      {Check::drawing_id, "a/b", responses / "a" / "b.json", unsafeId},
      {Check::drawing_id, "a\\b", responses / "a\\b.json", unsafeId},
      {Check::drawing_id, ".x", responses / ".x.json", unsafeId},
      {Check::drawing_id, "", responses / ".json", unsafeId},
      {Check::drawing_id, std::string(129, 'a'), responses / (std::string(129, 'a') + ".json"),
       unsafeId},
      {Check::drawing_id, "Plate", responses / "Plate.json", unsafeId},
      {Check::drawing_id, "plate 1", responses / "plate 1.json", unsafeId},
      {Check::drawing_id, std::string(128, 'a'), responses / (std::string(128, 'a') + ".json"),
       "ok"},
      {Check::source_root, "..", {}, escapes},
      {Check::source_root, "../Root/inside/x.json", {}, escapes},
      {Check::source_root, "inside/../inside/x.json", {}, escapes},
      {Check::source_root, "..\\x.json", {}, escapes},
      {Check::source_root, "", {}, notRelative},
      {Check::source_root, "/etc/hostname", {}, notRelative},
      {Check::source_root, "C:\\x.json", {}, notRelative},
      {Check::source_root, "C:x.json", {}, notRelative},
      {Check::source_root, "c:/x.json", {}, notRelative},
      {Check::source_root, "\\x.json", {}, notRelative},
      {Check::source_root, "\\\\server\\share\\x.json", {}, notRelative},
      {Check::source_root, "//server/share/x.json", {}, notRelative},
      {Check::source_root, "inside\\x.json", {}, notRelative},
      {Check::source_root, "case-twin/x.json", {}, outside},
      {Check::source_root, "outside/x.json", {}, outside},
      {Check::source_root, "inside/x.json", {}, "ok"},
      {Check::source_root, "inner-link/x.json", {}, "ok"},
      {Check::source_root, "./inside/not-yet.json", {}, "ok"},
      {Check::source_root, ".", {}, "ok"},
  };
  // Accepted ids have at most 128 characters and no upper-case letters, spaces, slashes,
  // backslashes or leading dot, and the empty id is refused. Source-root rows refuse any dot-dot
  // component, even one that lands back inside, as well as every absolute, drive or UNC form and a
  // backslash within a path, while a missing final file and "." itself are accepted.
  for (const Case& c : cases) {
    if (c.check == Check::drawing_id) {
      // The decoy holds a valid response for that very id, so a provider that skipped the id check
      // would return it instead of refusing.
      if (!c.decoy.empty()) writeFileBytes(c.decoy, responseText(c.input));
      EXPECT_EQ(outcomeOf([&] {
                  provider->read({c.input, "", ""});
                }),
                c.expected)
          << "drawing id '" << c.input << "'";
    } else {
      EXPECT_EQ(outcomeOf([&] { resolveUnderSourceRoot(root, c.input, "Manifest file"); }),
                c.expected)
          << "relative path '" << c.input << "'";
    }
  }
}

TEST(ResolveUnderSourceRoot, ReturnsTheCanonicalPath) {
  TempDir dir;
  const fs::path root = dir / "root";
  writeFileBytes(root / "inside" / "x.json", "{}");
  fs::create_symlink("inside", root / "link");
  const fs::path canonicalRoot = fs::canonical(root);
  // The result has links resolved and dot components removed below the canonical root; for
  // example, link/x.json becomes <canonical root>/inside/x.json.
  EXPECT_EQ(resolveUnderSourceRoot(root, "link/x.json", "L"), canonicalRoot / "inside" / "x.json");
  EXPECT_EQ(resolveUnderSourceRoot(root, "./inside/./x.json", "L"),
            canonicalRoot / "inside" / "x.json");
  EXPECT_EQ(resolveUnderSourceRoot(root, ".", "L"), canonicalRoot);
  // A trailing separator or a .. in the root itself is canonicalised too, and a file that does not
  // exist yet still resolves.
  EXPECT_EQ(resolveUnderSourceRoot(root / "", "inside/new.json", "L"),
            canonicalRoot / "inside" / "new.json");
  EXPECT_EQ(resolveUnderSourceRoot(root / "inside" / "..", "inside/x.json", "L"),
            canonicalRoot / "inside" / "x.json");
}

class MockProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two valid responses, one with the longest allowed id, and one truncated JSON text for the
    // broken-fixture case.
    writeFileBytes(root() / "fixtures" / "plate.json", responseText("plate", 25.0));
    writeFileBytes(root() / "fixtures" / "flange.json", responseText("flange", 80.0));
    writeFileBytes(root() / "fixtures" / "long.json", responseText(std::string(128, 'a')));
    writeFileBytes(root() / "fixtures" / "broken.json", "{\"drawing_id\": ");
  }
  fs::path root() const { return dir_ / "root"; }
  fs::path manifestPath() const { return dir_ / "manifest.json"; }

  static ordered_json manifest(ordered_json cases) {
    return {{"schema_version", "ravo-reader-mock-manifest-v1"}, {"cases", std::move(cases)}};
  }
  static ordered_json entry(const std::string& id, const std::string& response) {
    return {{"drawing_id", id}, {"response", response}};
  }
  // Writes the manifest and builds a mock provider from it, returning only the outcome.
  std::string build(const ordered_json& document) {
    writeFileBytes(manifestPath(), document.dump(2));
    return outcomeOf([&] {
      makeReaderProvider({ReaderProviderKind::mock, manifestPath(), root()});
    });
  }

  TempDir dir_;
};

TEST_F(MockProvider, ServesCopiesOfFixturesReadAtStart) {
  ordered_json document =
      manifest({entry("plate", "fixtures/plate.json"), entry("flange", "./fixtures/flange.json")});
  // Unknown keys at the root and in a case are ignored, and the second path's leading ./ is
  // accepted.
  document["comment"] = "ignored";
  document["cases"][0]["note"] = "ignored too";
  writeFileBytes(manifestPath(), document.dump(2));
  const auto provider = makeReaderProvider({ReaderProviderKind::mock, manifestPath(), root()});
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->name(), "mock");

  // Later edits are not seen: fixtures were read at construction.
  writeFileBytes(root() / "fixtures" / "plate.json", responseText("plate", 99.0));
  fs::remove(root() / "fixtures" / "flange.json");

  AgentReaderResponse plate = provider->read({"plate", "", ""});
  EXPECT_DOUBLE_EQ(*plate.readings.at(0).value, 25.0);
  plate.readings.clear();  // a copy: the stored fixture is untouched
  EXPECT_EQ(provider->read({"plate", "", ""}).readings.size(), 1u);
  EXPECT_DOUBLE_EQ(*provider->read({"flange", "", ""}).readings.at(0).value, 80.0);

  // Lookup is exact: a different case, a trailing dot, an unknown id and the empty id all get the
  // no-fixture message rather than the unsafe-id refusal the file provider gives.
  for (const std::string id : {"Plate", "plate.", "absent", ""}) {
    EXPECT_EQ(outcomeOf([&] {
                provider->read({id, "", ""});
              }),
              "runtime_error: Reader mock has no fixture for '" + id + "'");
  }
}

// Before any document is built: other keys of a manifest are ignored, but
// the manifest may be nested 16 levels and hold 1000000 values, and no more.
TEST_F(MockProvider, ReadsManifestsWithinTheJsonLimitsOnly) {
  const std::string base = manifest({entry("plate", "fixtures/plate.json")}).dump();
  // Counting the base manifest lets the pad array bring the whole file to exactly 1000000 or
  // 1000001 values.
  const std::size_t values = valueCount(nlohmann::json::parse(base));
  const struct {
    const char* what;
    std::string text;
    std::string outcome;
  } cases[] = {
      {"16 levels", withPad(base, nestedArrays(15)), "ok"},
      {"17 levels", withPad(base, nestedArrays(16)),
       "runtime_error: Reader mock manifest is invalid JSON: nesting deeper than 16 levels"},
      {"1000000 values", withPad(base, arrayOfValues(1000000 - values)), "ok"},
      {"1000001 values", withPad(base, arrayOfValues(1000001 - values)),
       "runtime_error: Reader mock manifest is invalid JSON: more than 1000000 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFileBytes(manifestPath(), c.text);
    EXPECT_EQ(outcomeOf([&] {
                makeReaderProvider({ReaderProviderKind::mock, manifestPath(), root()});
              }),
              c.outcome);
  }
}

TEST_F(MockProvider, RefusesBadManifests) {
  struct Case {
    const char* what;
    ordered_json document;
    std::string expected;
  };
  const std::string noCases =
      "invalid_argument: Reader mock manifest must contain a non-empty cases array";
  ordered_json wrongVersion = manifest({entry("plate", "fixtures/plate.json")});
  wrongVersion["schema_version"] = "ravo-reader-mock-manifest-v2";
  // A root that is not an object reports a missing schema_version, and the id check comes before
  // the response field is read. A duplicate id is refused only after its second file is read, so a
  // missing second file is reported first. A fixture must name the drawing it is listed under.
  const std::vector<Case> cases = {
      {"not an object", ordered_json::array(),
       "invalid_argument: Reader mock manifest: field 'schema_version' must be a string"},
      {"no schema",
       {{"cases", ordered_json::array({entry("plate", "fixtures/plate.json")})}},
       "invalid_argument: Reader mock manifest: field 'schema_version' must be a string"},
      {"empty schema",
       {{"schema_version", ""}, {"cases", ordered_json::array()}},
       "invalid_argument: Reader mock manifest: field 'schema_version' must not be empty"},
      {"other version", wrongVersion, noCases},
      {"no cases", {{"schema_version", "ravo-reader-mock-manifest-v1"}}, noCases},
      {"cases object", manifest(ordered_json::object()), noCases},
      {"cases empty", manifest(ordered_json::array()), noCases},
      {"case not an object", manifest({7}),
       "invalid_argument: Reader mock cases[0]: field 'drawing_id' must be a string"},
      {"upper-case id", manifest({entry("Part-1", "fixtures/plate.json")}),
       "invalid_argument: Reader mock cases[0]: drawing_id is unsafe"},
      {"129-byte id in second case",
       manifest({entry("plate", "fixtures/plate.json"),
                 entry(std::string(129, 'a'), "fixtures/long.json")}),
       "invalid_argument: Reader mock cases[1]: drawing_id is unsafe"},
      {"unsafe id before its response field", manifest({{{"drawing_id", "Part-1"}}}),
       "invalid_argument: Reader mock cases[0]: drawing_id is unsafe"},
      {"no response", manifest({{{"drawing_id", "plate"}}}),
       "invalid_argument: Reader mock cases[0]: field 'response' must be a string"},
      {"backslash dot-dot", manifest({entry("plate", "..\\x.json")}),
       "invalid_argument: Reader mock cases[0].response must not escape its source root"},
      {"inner dot-dot", manifest({entry("plate", "a/../b.json")}),
       "invalid_argument: Reader mock cases[0].response must not escape its source root"},
      {"drive and backslash", manifest({entry("plate", "C:\\x.json")}),
       "invalid_argument: Reader mock cases[0].response must be a non-empty relative path"},
      {"drive relative", manifest({entry("plate", "C:x.json")}),
       "invalid_argument: Reader mock cases[0].response must be a non-empty relative path"},
      {"rooted backslash", manifest({entry("plate", "\\x.json")}),
       "invalid_argument: Reader mock cases[0].response must be a non-empty relative path"},
      {"absolute", manifest({entry("plate", (root() / "fixtures/plate.json").string())}),
       "invalid_argument: Reader mock cases[0].response must be a non-empty relative path"},
      {"duplicate id",
       manifest({entry("plate", "fixtures/plate.json"), entry("plate", "fixtures/plate.json")}),
       "invalid_argument: Reader mock manifest contains duplicate drawing_id 'plate'"},
      {"a repeated id's file is read before the repeat is refused",
       manifest({entry("plate", "fixtures/plate.json"), entry("plate", "fixtures/missing.json")}),
       "runtime_error: Reader provider cannot open response: " +
           (root() / "fixtures/missing.json").string()},
      {"fixture of another drawing", manifest({entry("other", "fixtures/plate.json")}),
       "runtime_error: Reader provider response identity does not match request 'other'"},
      {"fixture missing", manifest({entry("plate", "fixtures/missing.json")}),
       "runtime_error: Reader provider cannot open response: " +
           (root() / "fixtures/missing.json").string()},
      {"fixture broken", manifest({entry("broken", "fixtures/broken.json")}),
       "runtime_error: Agent-Reader v2 response '" + (root() / "fixtures/broken.json").string() +
           "' is invalid: "},
      {"128-byte id", manifest({entry(std::string(128, 'a'), "fixtures/long.json")}), "ok"},
  };
  for (const Case& c : cases) {
    const std::string outcome = build(c.document);
    // Only the prefix of the broken-fixture message is pinned, because the parser's reason follows
    // it.
    if (std::string(c.what) == "fixture broken") {
      EXPECT_EQ(outcome.rfind(c.expected, 0), 0u) << c.what << ": " << outcome;
    } else {
      EXPECT_EQ(outcome, c.expected) << c.what;
    }
  }
}

TEST_F(MockProvider, RefusesAManifestThatIsNotJson) {
  // With no manifest written yet, the open failure is reported as invalid JSON.
  EXPECT_EQ(outcomeOf([&] {
              makeReaderProvider({ReaderProviderKind::mock, manifestPath(), root()});
            }),
            "runtime_error: Reader mock manifest is invalid JSON: Reader provider cannot open "
            "response: " +
                manifestPath().string());
  // A trailing comma makes the text invalid JSON; only the prefix of the message is pinned.
  writeFileBytes(manifestPath(), "{\"schema_version\": \"ravo-reader-mock-manifest-v1\",}");
  const std::string outcome = outcomeOf([&] {
    makeReaderProvider({ReaderProviderKind::mock, manifestPath(), root()});
  });
  EXPECT_EQ(outcome.rfind("runtime_error: Reader mock manifest is invalid JSON: ", 0), 0u)
      << outcome;
}

// Manifests and responses come from outside: a byte in them that is not
// UTF-8 must still give a message that a JSON state or answer can carry.
TEST(ReaderProviders, BytesThatAreNotUtf8InTheirFilesGiveMessagesJsonCanCarry) {
  TempDir dir;
  const fs::path root = dir / "root";
  // The same non-UTF-8 text serves as a mock manifest, as a fixture named by a valid manifest, and
  // as a file-provider response.
  writeFileBytes(root / "latin1.json", test_support::kLatin1Json);
  writeFileBytes(dir / "latin1-manifest.json", test_support::kLatin1Json);
  writeFileBytes(dir / "fixture-manifest.json",
                 ordered_json{{"schema_version", "ravo-reader-mock-manifest-v1"},
                              {"cases", {{{"drawing_id", "plate"}, {"response", "latin1.json"}}}}}
                     .dump());
  writeFileBytes(dir / "responses" / "plate.json", test_support::kLatin1Json);
  const std::string reason = test_support::kLatin1ParseError;
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"mock manifest",
       [&] {
         makeReaderProvider({ReaderProviderKind::mock, dir / "latin1-manifest.json", root});
       },
       "runtime_error: Reader mock manifest is invalid JSON: " + reason},
      {"mock fixture",
       [&] {
         makeReaderProvider({ReaderProviderKind::mock, dir / "fixture-manifest.json", root});
       },
       "runtime_error: Agent-Reader v2 response '" + (root / "latin1.json").string() +
           "' is invalid: " + reason},
      {"file provider response",
       [&] {
         makeReaderProvider({ReaderProviderKind::file, dir / "responses", ""})
             ->read({"plate", "", ""});
       },
       "runtime_error: Agent-Reader v2 response '" + (dir / "responses" / "plate.json").string() +
           "' is invalid: " + reason},
  };
  for (const Case& c : cases) {
    const std::string outcome = outcomeOf(c.call);
    EXPECT_EQ(outcome, c.expected) << c.what;
    // nlohmann's dump throws on invalid UTF-8 by default, so this fails if a raw byte from the
    // file reached the message.
    EXPECT_NO_THROW((void)nlohmann::json(outcome).dump()) << c.what;
  }
}

}  // namespace
}  // namespace ravo
