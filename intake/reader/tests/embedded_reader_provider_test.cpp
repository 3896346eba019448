/*
 * Tests the embedded reader provider, which checks a manifest that pins an interpreter, a bridge
 * script, the script's module name and a runtime configuration by SHA-256, then runs the pinned
 * module as a child process for each read. Each test builds a fake reader root in a fresh
 * temporary directory, edits its manifest or files, builds a provider and compares the text
 * outcome of construction or of read with an expected message. A read writes request.json and two
 * logs into reader_evidence under the job's working directory. The fake reader writes a probe file
 * there once it starts, so its absence shows that no process ran. Later groups cover reuse of
 * finished runs, reader failures, unusual files left at output paths, concurrent reads and wall
 * time-outs that must end the reader's whole process group.
 */
#include "intake/reader/embedded_reader_provider.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "intake/reader/provider_files.h"
#include "intake/reader/tests/reader_test_support.h"
#include "tests/fixtures/process_table.h"
#include "tests/fixtures/reader/fake_reader_root.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test_support::FakeReaderRoot;
using test_support::hangBound;
using test_support::lowerHex;
using test_support::outcomeOf;
using test_support::processEndsWithin;
using test_support::readFileBytes;
using test_support::TempDir;
using test_support::writeFileBytes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Failure messages show this character in place of each invalid UTF-8 byte and of each sequence
// cut short, as the expected strings in ReaderFailuresEndWithTheirMessages show.
const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// Turns bytes into lower-case hex so the fake reader's JSON config can carry any standard-error
// bytes as plain text; for example "boom" becomes "626f6f6d".
std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // Reading each byte as unsigned char keeps bytes above 0x7F non-negative, so byte >> 4 stays
  // within 0 to 15; for example 0xC3 gives "c" then "3".
  for (const unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  return hex;
}

// Each test gets its own TempDir, holding the input image, job working directories under jobs/ and
// any number of fake reader roots, so no state crosses tests.
class EmbeddedProvider : public ::testing::Test {
 protected:
  // Every test has a real input file at image(), because the provider refuses a request whose
  // input is not an existing file.
  void SetUp() override { writeFileBytes(image(), "\x89PNG\r\n\x1a\n drawing pixels"); }

  fs::path image() const { return dir_ / "drawing.png"; }
  // Creates the job directory if needed and returns it; calling it twice with one name returns the
  // same existing directory, which tests use to read a job again.
  fs::path work(const std::string& name) const {
    fs::create_directories(dir_ / "jobs" / name);
    return dir_ / "jobs" / name;
  }
  // The provider writes its request, logs and outputs here, and the fake reader writes its probe
  // here too.
  static fs::path evidence(const fs::path& working) { return working / "reader_evidence"; }

  // The default of 60 seconds lies inside the 10 to 3600 range that construction accepts, so only
  // the time-out tests pass another value.
  FakeReaderRoot root(const std::string& name, const json& config,
                      std::uint64_t timeout_seconds = 60) const {
    return FakeReaderRoot(dir_ / name, config, timeout_seconds);
  }
  // The optional wall limit replaces the manifest's timeout, which is how the parameterised
  // time-out tests end a run after 1.5 seconds instead of at least ten.
  static std::shared_ptr<DrawingReaderProvider> provider(
      const FakeReaderRoot& root, std::optional<std::chrono::milliseconds> wall = std::nullopt) {
    return makeEmbeddedReaderProvider(root.manifestPath(), root.root(), wall);
  }
  // The default id plate-7 fits the provider's id rules, and the fake reader echoes it back unless
  // its config asks for another id.
  ReaderRequest request(const fs::path& working, const std::string& id = "plate-7") const {
    return {id, image(), working};
  }
  // The fake reader writes this file only after it has started, so tests read it only for runs
  // that started a process.
  static json probeOf(const fs::path& working) {
    return json::parse(readFileBytes(evidence(working) / "fake_reader_probe.json"));
  }

  // Removed with the fixture, taking every root, job and planted file with it.
  TempDir dir_;
};

// --- construction ---------------------------------------------------------

TEST_F(EmbeddedProvider, RefusesEachFaultOfItsManifest) {
  // One untouched root serves every case below; each case rewrites only its manifest, while the
  // files planted next stay in place for all of them.
  const FakeReaderRoot fake = root("fake", {{"mode", "success"}});
  const fs::path r = fake.root();
  // A second script that the module name can point at while bridge_script still pins
  // fake_reader.py.
  writeFileBytes(r / "bridge" / "other.py", "print('unpinned')\n");
  // A byte-identical copy whose name differs only in letter case, for the case where bridge_script
  // pins this file but the module still names the lower-case one.
  writeFileBytes(r / "bridge" / "Fake_reader.py", readFileBytes(r / FakeReaderRoot::kScript));
  // A script outside the fake root, reached only through the link made below.
  writeFileBytes(dir_ / "outside.py", "print('outside')\n");
  // 121 letters after "bridge." make a module name of 7 + 121 = 128 characters, the longest that
  // passes; this file is what that module names.
  writeFileBytes(r / "bridge" / (std::string(121, 'm') + ".py"),
                 readFileBytes(r / FakeReaderRoot::kScript));
  // A link inside the root pointing at the temporary directory above it, so "up/outside.py" is
  // spelled inside the root but resolves outside it.
  fs::create_symlink(dir_.path(), r / "up");
  // An existing path that is not a file, for the case where the executable names a directory.
  fs::create_directories(r / "a-directory");

  struct Case {
    const char* what;
    std::function<void(ordered_json&)> edit;
    std::string expected;
  };
  const std::string unsafe = "invalid_argument: Embedded reader bridge_module is unsafe";
  const std::string notScript =
      "invalid_argument: Embedded reader bridge_module does not name bridge_script";
  const std::string mustExist =
      "invalid_argument: Embedded reader executable, bridge, and runtime config must exist";
  const std::string identity =
      "invalid_argument: Embedded reader source identity does not match its manifest";
  const std::string notUnsigned =
      "invalid_argument: Embedded reader timeout_seconds must be an unsigned integer";
  const std::string outOfRange =
      "invalid_argument: Embedded reader timeout_seconds must be between 10 and 3600";
  // Builds an edit that assigns one key; key and value are captured by copy because the edit is
  // stored in the case table and called later.
  const auto set = [](const char* key, ordered_json value) {
    return [key, value](ordered_json& m) { m[key] = value; };
  };
  // Cases with two faults also pin down the order of the checks: unknown fields before schema,
  // script containment before module form, module-to-script match before the runtime_config field,
  // and the digests before the timeout range.
  const std::vector<Case> cases = {
      {"intact", [](ordered_json&) {}, "ok"},
      {"ninth key, bad schema too",
       [](ordered_json& m) {
         // A manifest with one field too many: the unknown field is reported even though the
         // schema is also wrong.
         m["extra"] = 1;
         m["schema_version"] = "other";
       },
       "invalid_argument: Embedded reader manifest contains unknown field 'extra'"},
      {"not an object", [](ordered_json& m) { m = ordered_json::array({1}); },
       "invalid_argument: Embedded reader manifest must be an object"},
      {"schema missing", [](ordered_json& m) { m.erase("schema_version"); },
       "invalid_argument: Embedded reader manifest: field 'schema_version' must be a string"},
      {"schema other", set("schema_version", "z23-arev-embedded-provider-v2"),
       "invalid_argument: Embedded reader manifest schema is invalid"},
      {"schema fine, executable not a string", set("python_executable", 3),
       "invalid_argument: Embedded reader manifest: field 'python_executable' must be a string"},
      {"executable absolute", set("python_executable", "/usr/bin/python3"),
       "invalid_argument: Embedded reader python_executable must be a non-empty relative path"},
      {"executable on a drive", set("python_executable", "C:\\Python\\python.exe"),
       "invalid_argument: Embedded reader python_executable must be a non-empty relative path"},
      {"executable above the root", set("python_executable", "../python3"),
       "invalid_argument: Embedded reader python_executable must not escape its source root"},
      {"script through a link out of the root", set("bridge_script", "up/outside.py"),
       "invalid_argument: Embedded reader bridge_script escapes its source root"},
      {"script empty", set("bridge_script", ""),
       "invalid_argument: Embedded reader manifest: field 'bridge_script' must not be empty"},
      {"module starts with a dot", set("bridge_module", ".bridge.fake_reader"), unsafe},
      {"module ends with a dot", set("bridge_module", "bridge.fake_reader."), unsafe},
      {"module with two dots", set("bridge_module", "bridge..fake_reader"), unsafe},
      {"module with a capital", set("bridge_module", "Bridge.fake_reader"), unsafe},
      {"module with a hyphen", set("bridge_module", "bridge.fake-reader"), unsafe},
      {"module of 129 characters", set("bridge_module", std::string(129, 'm')), unsafe},
      {"module of 128 characters",
       [](ordered_json& m) {
         // 7 + 121 = 128 characters is accepted, while the 129-character case above is refused;
         // the script is repointed so the module names it.
         m["bridge_module"] = "bridge." + std::string(121, 'm');
         m["bridge_script"] = "bridge/" + std::string(121, 'm') + ".py";
       },
       "ok"},
      {"module names another file", set("bridge_module", "bridge.other"), notScript},
      {"module through a link out of the root", set("bridge_module", "up.outside"),
       "invalid_argument: Embedded reader bridge_module escapes its source root"},
      {"module names a missing file", set("bridge_module", "bridge.absent"), notScript},
      // Letter case counts: the pinned script and the module's file are two
      // different files here, and Python would run the unpinned one.
      {"script differs from the module only in case", set("bridge_script", "bridge/Fake_reader.py"),
       notScript},
      {"config missing", set("runtime_config", "config/absent.json"), mustExist},
      {"script in a directory that does not exist",
       [](ordered_json& m) {
         // Both fields agree, so only the missing directory is left to report.
         m["bridge_script"] = "absent/fake_reader.py";
         m["bridge_module"] = "absent.fake_reader";
       },
       mustExist},
      {"executable is a directory", set("python_executable", "a-directory"), mustExist},
      {"bridge digest in lower case",
       [](ordered_json& m) { m["bridge_sha256"] = lowerHex(m["bridge_sha256"]); }, identity},
      {"bridge digest of 63 digits",
       [](ordered_json& m) {
         // Dropping the first character leaves 63 hex digits, which cannot match any digest.
         m["bridge_sha256"] = m["bridge_sha256"].get<std::string>().substr(1);
       },
       identity},
      {"config digest of other bytes", set("runtime_config_sha256", std::string(64, 'A')),
       identity},
      {"config digest in lower case",
       [](ordered_json& m) { m["runtime_config_sha256"] = lowerHex(m["runtime_config_sha256"]); },
       identity},
      {"config digest missing", [](ordered_json& m) { m.erase("runtime_config_sha256"); },
       "invalid_argument: Embedded reader manifest: field 'runtime_config_sha256' must be a "
       "string"},
      {"timeout missing", [](ordered_json& m) { m.erase("timeout_seconds"); }, notUnsigned},
      {"timeout as float", set("timeout_seconds", 60.0), notUnsigned},
      {"timeout negative", set("timeout_seconds", -5), notUnsigned},
      {"timeout as text", set("timeout_seconds", "60"), notUnsigned},
      {"timeout 9", set("timeout_seconds", 9), outOfRange},
      {"timeout 3601", set("timeout_seconds", 3601), outOfRange},
      {"timeout 10", set("timeout_seconds", 10), "ok"},
      // Two faults: the one the construction reaches first is reported.
      {"script out of the root and module unsafe",
       [](ordered_json& m) {
         // The script escapes and the module is malformed; the escape is what construction
         // reports.
         m["bridge_script"] = "up/outside.py";
         m["bridge_module"] = ".bridge";
       },
       "invalid_argument: Embedded reader bridge_script escapes its source root"},
      {"config field missing and module naming another file",
       [](ordered_json& m) {
         // With runtime_config missing, the module mismatch is still what is reported, so the
         // module is matched to the script before that field is read.
         m.erase("runtime_config");
         m["bridge_module"] = "bridge.other";
       },
       notScript},
      {"bridge digest in lower case and timeout 9",
       [](ordered_json& m) {
         // A wrong-case digest and an out-of-range timeout together report the identity mismatch,
         // so the digests are compared before the timeout range is checked.
         m["bridge_sha256"] = lowerHex(m["bridge_sha256"]);
         m["timeout_seconds"] = 9;
       },
       identity},
      // Both digests are read before either is compared.
      {"bridge digest wrong and config digest missing",
       [](ordered_json& m) {
         // The bridge digest is wrong, yet the missing config digest is reported, because reading
         // both fields comes before any comparison.
         m["bridge_sha256"] = std::string(64, 'A');
         m.erase("runtime_config_sha256");
       },
       "invalid_argument: Embedded reader manifest: field 'runtime_config_sha256' must be a "
       "string"},
      {"timeout 3600", set("timeout_seconds", 3600), "ok"},
  };
  // Each case starts again from the pinned manifest, so edits do not add up from one case to the
  // next.
  for (const Case& c : cases) {
    ordered_json manifest = fake.pinnedManifest();
    c.edit(manifest);
    fake.writeManifest(manifest);
    // Only construction is under test; the provider it returns is dropped at once.
    EXPECT_EQ(outcomeOf([&] { provider(fake); }), c.expected) << c.what;
  }
}

// Every way a pinned file can differ from what the manifest pins is refused
// while the provider is built, so no reader process can ever start.
TEST_F(EmbeddedProvider, PinningRefusesChangedFilesAndShadowingPackages) {
  struct Case {
    const char* what;
    std::function<void(const FakeReaderRoot&)> change;
    std::string expected;
  };
  const std::string identity =
      "invalid_argument: Embedded reader source identity does not match its manifest";
  const std::string notScript =
      "invalid_argument: Embedded reader bridge_module does not name bridge_script";
  // Every case gets its own root, because each change leaves files that would spoil the cases
  // after it.
  const std::vector<Case> cases = {
      {"program file edited",
       [](const FakeReaderRoot& f) {
         // Appending a comment keeps the script valid Python but changes its digest from the
         // pinned one.
         writeFileBytes(f.root() / FakeReaderRoot::kScript,
                        readFileBytes(f.root() / FakeReaderRoot::kScript) + "\n# edited\n");
       },
       identity},
      {"configuration edited",
       [](const FakeReaderRoot& f) {
         // The config is still valid JSON but has other bytes, so its digest no longer matches.
         writeFileBytes(f.root() / FakeReaderRoot::kConfig, "{\"mode\": \"fail\"}\n");
       },
       identity},
      {"script pinned under another letter case",
       [](const FakeReaderRoot& f) {
         // The script is renamed and re-pinned under the new name with a fresh digest, so the
         // digests match and only the case difference from the lower-case module name is left.
         ordered_json manifest = f.pinnedManifest();
         fs::rename(f.root() / FakeReaderRoot::kScript, f.root() / "bridge" / "Fake_Reader.py");
         manifest["bridge_script"] = "bridge/Fake_Reader.py";
         manifest["bridge_sha256"] =
             test_support::coreutilsSha256(f.root() / "bridge/Fake_Reader.py");
         f.writeManifest(manifest);
       },
       notScript},
      {"package directory beside the module, with its own __init__",
       [](const FakeReaderRoot& f) {
         // A package directory with the module's name would be imported in place of the pinned
         // file.
         writeFileBytes(f.root() / "bridge" / "fake_reader" / "__init__.py", "print('shadow')\n");
       },
       notScript},
      {"empty directory of the module's name",
       [](const FakeReaderRoot& f) { fs::create_directories(f.root() / "bridge" / "fake_reader"); },
       notScript},
      {"initialiser of a package on the module's path",
       [](const FakeReaderRoot& f) { writeFileBytes(f.root() / "bridge" / "__init__.py", ""); },
       notScript},
      {"compiled initialiser of a package on the module's path",
       [](const FakeReaderRoot& f) { writeFileBytes(f.root() / "bridge" / "__init__.pyc", ""); },
       notScript},
      {"module file beside the package directory",
       [](const FakeReaderRoot& f) { writeFileBytes(f.root() / "bridge.py", ""); }, notScript},
      {"extension module beside the script",
       [](const FakeReaderRoot& f) { writeFileBytes(f.root() / "bridge" / "fake_reader.so", ""); },
       notScript},
      {"tagged extension module beside the script",
       [](const FakeReaderRoot& f) {
         // Extension names that carry an interpreter and platform tag are refused as well.
         writeFileBytes(f.root() / "bridge" / "fake_reader.cpython-311-x86_64-linux-gnu.so", "");
       },
       notScript},
      {"Windows extension module beside the script",
       [](const FakeReaderRoot& f) { writeFileBytes(f.root() / "bridge" / "fake_reader.pyd", ""); },
       notScript},
      // Python writes its caches itself, and ignores a compiled module
      // beside its source.
      {"caches and bytecode of the script",
       [](const FakeReaderRoot& f) {
         // None of these three files shadows the module: a cache under __pycache__, a .pyc beside
         // its source, and an extension whose stem differs from the module's.
         writeFileBytes(f.root() / "bridge" / "__pycache__" / "fake_reader.cpython-311.pyc", "");
         writeFileBytes(f.root() / "bridge" / "fake_reader.pyc", "");
         writeFileBytes(f.root() / "bridge" / "fake_reader_extra.so", "");
       },
       "ok"},
  };
  // The counter gives each root a distinct directory name under the fixture's directory.
  int index = 0;
  for (const Case& c : cases) {
    const FakeReaderRoot fake = root("fake-" + std::to_string(index++), {{"mode", "success"}});
    c.change(fake);
    EXPECT_EQ(outcomeOf([&] { provider(fake); }), c.expected) << c.what;
  }
}

// Python runs the initialiser of every package on the module's dotted path
// before the module itself, so one at any level is refused.
TEST_F(EmbeddedProvider, InitialiserAtAnyLevelOfADeeperModuleIsRefused) {
  const std::string notScript =
      "invalid_argument: Embedded reader bridge_module does not name bridge_script";
  struct Case {
    const char* what;
    const char* initialiser;  // relative to the root; empty: none
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no initialiser", "", "ok"},
      {"first package", "bridge/__init__.py", notScript},
      {"second package", "bridge/inner/__init__.py", notScript},
      {"compiled, second package", "bridge/inner/__init__.pyc", notScript},
      {"extension, second package", "bridge/inner/__init__.cpython-311-x86_64-linux-gnu.so",
       notScript},
  };
  int index = 0;
  for (const Case& c : cases) {
    const FakeReaderRoot fake = root("fake-" + std::to_string(index++), {{"mode", "success"}});
    // A second copy of the script one package deeper; the manifest is repointed to it below, and
    // the original stays in place.
    const fs::path script = fake.root() / "bridge" / "inner" / "fake_reader.py";
    fs::create_directories(script.parent_path());
    fs::copy_file(fake.root() / FakeReaderRoot::kScript, script);
    ordered_json manifest = fake.pinnedManifest();
    manifest["bridge_script"] = "bridge/inner/fake_reader.py";
    manifest["bridge_module"] = "bridge.inner.fake_reader";
    // The digest is recomputed because the pinned path changed, so the only fault left in each
    // case is the initialiser.
    manifest["bridge_sha256"] = test_support::coreutilsSha256(script);
    fake.writeManifest(manifest);
    // An empty string means the case plants nothing and is expected to pass.
    if (*c.initialiser != '\0') writeFileBytes(fake.root() / c.initialiser, "");
    EXPECT_EQ(outcomeOf([&] { provider(fake); }), c.expected) << c.what;
  }
}

// A file that would be imported in the pinned script's place may appear
// after start-up; each run looks again, and none starts.
TEST_F(EmbeddedProvider, ShadowOfTheModuleAppearingAfterStartUpStopsTheRun) {
  struct Case {
    const char* what;
    fs::path shadow;
    bool directory;
  };
  const std::vector<Case> cases = {
      {"package directory of the module's name", "bridge/fake_reader", true},
      {"initialiser of a package on the module's path", "bridge/__init__.py", false},
      {"extension module beside the script", "bridge/fake_reader.so", false},
  };
  int index = 0;
  for (const Case& c : cases) {
    const FakeReaderRoot fake = root("fake-" + std::to_string(index), {{"mode", "success"}});
    // The provider is built before the shadow exists, so construction succeeds and only the read
    // can catch it, which is why the message is a runtime_error rather than an invalid_argument.
    const auto reader = provider(fake);
    if (c.directory) {
      fs::create_directories(fake.root() / c.shadow);
    } else {
      writeFileBytes(fake.root() / c.shadow, "print('not pinned')\n");
    }
    // A fresh job per case, so the checks below see only this read's files.
    const fs::path job = work("job-" + std::to_string(index++));
    EXPECT_EQ(outcomeOf([&] { reader->read(request(job)); }),
              "runtime_error: Embedded reader bridge_module does not name bridge_script")
        << c.what;
    // Neither the probe nor the standard output log exists, so the check came before the logs were
    // opened or the process started.
    EXPECT_FALSE(fs::exists(evidence(job) / "fake_reader_probe.json")) << c.what;
    EXPECT_FALSE(fs::exists(evidence(job) / "bridge.stdout.log")) << c.what;
  }
}

TEST_F(EmbeddedProvider, RefusesAMissingRootAndAManifestThatIsNotJson) {
  const FakeReaderRoot fake = root("fake", {{"mode", "success"}});
  writeFileBytes(dir_ / "plain-file", "x");
  // The root is checked before the manifest is opened: an existing manifest with a missing root
  // reports the root.
  EXPECT_EQ(outcomeOf([&] { makeEmbeddedReaderProvider(fake.manifestPath(), dir_ / "absent"); }),
            "invalid_argument: Embedded reader provider source_root must be an existing directory");
  // A plain file as the root gets the same message as a missing path.
  EXPECT_EQ(
      outcomeOf([&] { makeEmbeddedReaderProvider(fake.manifestPath(), dir_ / "plain-file"); }),
      "invalid_argument: Embedded reader provider source_root must be an existing directory");
  // When both are missing, the root is still what is reported.
  EXPECT_EQ(outcomeOf([&] { makeEmbeddedReaderProvider(dir_ / "absent.json", dir_ / "absent"); }),
            "invalid_argument: Embedded reader provider source_root must be an existing directory");
  // The manifest is named by its weakly canonical form.
  const fs::path missing = dir_ / "x" / ".." / "absent.json";
  // The path in the message is the weakly canonical form, so "x/.." is folded away although x does
  // not exist.
  EXPECT_EQ(outcomeOf([&] { makeEmbeddedReaderProvider(missing, fake.root()); }),
            "runtime_error: Embedded reader manifest is invalid JSON: Reader provider cannot open "
            "response: " +
                fs::weakly_canonical(missing).string());
  // Truncated JSON; only the fixed prefix is compared because the rest is the parser's own
  // wording.
  writeFileBytes(fake.manifestPath(), "{\"schema_version\": ");
  const std::string outcome = outcomeOf([&] { provider(fake); });
  EXPECT_EQ(outcome.rfind("runtime_error: Embedded reader manifest is invalid JSON: ", 0), 0u)
      << outcome;
  // A manifest holding a byte that is not UTF-8 must give the same parse message as the shared
  // fixture expects.
  writeFileBytes(fake.manifestPath(), test_support::kLatin1Json);
  const std::string latin1 = outcomeOf([&] { provider(fake); });
  EXPECT_EQ(latin1, "runtime_error: Embedded reader manifest is invalid JSON: " +
                        test_support::kLatin1ParseError);
  // nlohmann's dump throws on invalid UTF-8, so this shows the message can be written into JSON
  // even though it came from a Latin-1 file.
  EXPECT_NO_THROW((void)json(latin1).dump());
}

TEST_F(EmbeddedProvider, IsBuiltByTheFactoryUnderItsName) {
  const FakeReaderRoot fake = root("fake", {{"mode", "success"}});
  // The factory takes a kind, a manifest path and a root, and builds the same provider for the
  // embedded kind.
  const auto built =
      makeReaderProvider({ReaderProviderKind::embedded, fake.manifestPath(), fake.root()});
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->name(), "embedded-local-pilot");
  // The fake reader's success mode yields two readings, as RunsThePinnedReaderAsConfigured shows
  // in detail.
  EXPECT_EQ(built->read(request(work("job"))).readings.size(), 2u);
}

// --- reading --------------------------------------------------------------

TEST_F(EmbeddedProvider, RefusesABadRequestBeforeWritingAnything) {
  const auto reader = provider(root("fake", {{"mode", "success"}}));
  const fs::path job = work("job");
  // A plain file beside the job, used where the request names a file as its working directory.
  writeFileBytes(job.parent_path() / "plain-file", "x");
  struct Case {
    const char* what;
    ReaderRequest request;
    std::string expected;
  };
  const std::string unsafe = "invalid_argument: Embedded reader request drawing_id is unsafe";
  const std::string noInput = "invalid_argument: Embedded reader input must be an existing file";
  const std::string noWork =
      "invalid_argument: Embedded reader working_directory must be an existing directory";
  // Cases with several faults show the order of checks: drawing id, then input file, then working
  // directory.
  const std::vector<Case> cases = {
      {"capital letter", {"Plate-7", image(), job}, unsafe},
      {"dot", {"plate.7", image(), job}, unsafe},
      {"empty id", {"", image(), job}, unsafe},
      {"129 bytes", {std::string(129, 'p'), image(), job}, unsafe},
      {"unsafe id and missing input", {"a/b", dir_ / "absent.png", ""}, unsafe},
      {"input missing", {"plate-7", dir_ / "absent.png", job}, noInput},
      {"input and working directory missing",
       {"plate-7", dir_ / "absent.png", dir_ / "absent"},
       noInput},
      {"input is a directory", {"plate-7", job, job}, noInput},
      {"no working directory, as the local job route asks", {"plate-7", image(), ""}, noWork},
      {"working directory missing", {"plate-7", image(), dir_ / "absent"}, noWork},
      {"working directory is a file",
       {"plate-7", image(), job.parent_path() / "plain-file"},
       noWork},
  };
  // All cases share one job directory, which must still be empty afterwards.
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeOf([&] { reader->read(c.request); }), c.expected) << c.what;
  }
  // Nothing was written to the job, to the temporary directory or to the process's current
  // directory, which an empty working directory could otherwise resolve to.
  EXPECT_TRUE(fs::is_empty(job));
  EXPECT_FALSE(fs::exists(dir_ / "reader_evidence"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "reader_evidence"));
}

TEST_F(EmbeddedProvider, EvidenceDirectoryThatCannotBeCreatedIsAFilesystemError) {
  const auto reader = provider(root("fake", {{"mode", "success"}}));
  const fs::path job = work("job");
  // A file already sits where the evidence directory must go.
  writeFileBytes(evidence(job), "a file where the directory belongs");
  // The std::filesystem error from creating directories passes out unchanged, with the standard
  // library's own wording and the path.
  EXPECT_EQ(outcomeOf([&] { reader->read(request(job)); }),
            "filesystem_error: filesystem error: cannot create directories: Not a directory [" +
                evidence(job).string() + "]");
}

TEST_F(EmbeddedProvider, RunsThePinnedReaderAsConfigured) {
  const FakeReaderRoot fake = root("fake", {{"mode", "success"}});
  const auto reader = provider(fake);
  const fs::path job = work("job");
  // A descriptor the service forgot to mark close-on-exec, at a number the
  // child would otherwise keep.
  const int forgotten = ::open(image().c_str(), O_RDONLY);
  ASSERT_GE(forgotten, 0);
  ASSERT_EQ(::dup2(forgotten, 47), 47);
  AgentReaderResponse response;
  // Both descriptors are closed before any assertion can return early, so a failing check leaks
  // neither.
  const std::string outcome = outcomeOf([&] { response = reader->read(request(job)); });
  ::close(47);
  ::close(forgotten);
  ASSERT_EQ(outcome, "ok");

  ASSERT_EQ(response.drawing_id, "plate-7");
  ASSERT_EQ(response.readings.size(), 2u);
  EXPECT_EQ(response.readings[0].constraint_id, "d_width");
  EXPECT_EQ(*response.readings[0].value, 120.0);
  EXPECT_EQ(response.readings[1].constraint_id, "d_height");
  EXPECT_EQ(response.readings[1].source_bbox.height, 40.0);

  // Canonical form lets the comparison below match the absolute evidence path that the provider
  // writes.
  const fs::path ev = fs::canonical(evidence(job));
  // request.json is compared byte for byte: keys sorted, two-space indent, a trailing newline, and
  // the manifest and config digests, which later reads use to detect a changed request.
  EXPECT_EQ(readFileBytes(evidence(job) / "request.json"),
            "{\n"
            "  \"drawing_id\": \"plate-7\",\n"
            "  \"evidence_directory\": \"" +
                ev.string() +
                "\",\n"
                "  \"input_png\": \"" +
                image().string() +
                "\",\n"
                "  \"provider_manifest_sha256\": \"" +
                test_support::coreutilsSha256(fake.manifestPath()) +
                "\",\n"
                "  \"runtime_config_sha256\": \"" +
                test_support::coreutilsSha256(fake.root() / FakeReaderRoot::kConfig) +
                "\",\n"
                "  \"schema_version\": \"z23-arev-embedded-request-v1\"\n"
                "}\n");

  const json probe = probeOf(job);
  const fs::path source_root = fs::canonical(fake.root());
  // The module runs with -m and takes three absolute paths; argv[4] is the config, argv[6] the
  // request and argv[8] the response.
  EXPECT_EQ(probe.at("argv"),
            json({"/usr/bin/python3", "-m", "bridge.fake_reader", "--runtime-config",
                  (source_root / FakeReaderRoot::kConfig).string(), "--request",
                  (ev / "request.json").string(), "--response", (ev / "response.json").string()}));
  EXPECT_EQ(probe.at("interpreter_argv0"), (source_root / FakeReaderRoot::kInterpreter).string())
      << "argv[0] must be the pinned python_executable";
  // The reader's working directory is the canonical source root, so relative paths in a request
  // would resolve there and not in the caller's directory.
  EXPECT_EQ(probe.at("cwd"), source_root.string());
  // With its own process group, the whole group can be signalled when a run times out.
  EXPECT_EQ(probe.at("pgid"), probe.at("pid")) << "the reader leads a process group of its own";
  const json& fds = probe.at("fds");
  // Standard input is /dev/null, and standard output and standard error go to the two logs in the
  // evidence directory.
  EXPECT_EQ(fds.at("0"), "/dev/null");
  EXPECT_EQ(fds.at("1"), (ev / "bridge.stdout.log").string());
  EXPECT_EQ(fds.at("2"), (ev / "bridge.stderr.log").string());
  // Any other descriptor the probe lists must be the /proc/<pid>/fd listing that the probe itself
  // opened.
  for (const auto& [fd, target] : fds.items()) {
    if (fd == "0" || fd == "1" || fd == "2") continue;
    // Only the listing of /proc/self/fd that Python itself had open.
    EXPECT_EQ(target, "/proc/" + std::to_string(probe.at("pid").get<long>()) + "/fd")
        << "descriptor " << fd << " reached the reader";
  }
  // The fake reader's output lands in the logs unchanged.
  EXPECT_EQ(readFileBytes(evidence(job) / "bridge.stdout.log"), "fake reader: 2 readings\n");
  EXPECT_EQ(readFileBytes(evidence(job) / "bridge.stderr.log"), "fake reader: evidence written\n");
}

// The reader runs in the source root, so a working directory given
// relatively must reach it as absolute paths.
TEST_F(EmbeddedProvider, RelativeWorkingDirectoryReachesTheReaderAsAbsolutePaths) {
  // The provider is built from absolute paths before the current directory changes.
  const auto reader = provider(root("fake", {{"mode", "success"}}));
  work("relative-job");
  const fs::path before = fs::current_path();
  // The request below uses paths relative to the temporary directory, so the process's current
  // directory is moved there for the read.
  fs::current_path(dir_.path());
  std::string outcome;
  json request_file;
  // The current directory is restored even if the read or the parse throws, because later tests in
  // the same process rely on it.
  try {
    outcome = outcomeOf([&] { reader->read({"plate-7", "drawing.png", "jobs/relative-job"}); });
    request_file = json::parse(readFileBytes("jobs/relative-job/reader_evidence/request.json"));
  } catch (...) {
    fs::current_path(before);
    throw;
  }
  fs::current_path(before);
  EXPECT_EQ(outcome, "ok");
  // The expected path is the absolute form under the temporary directory, not the relative one
  // given in the request.
  const fs::path ev = dir_ / "jobs/relative-job/reader_evidence";
  EXPECT_EQ(request_file.at("evidence_directory"), ev.string());
  EXPECT_EQ(request_file.at("input_png"), image().string());
  const json probe = probeOf(dir_ / "jobs/relative-job");
  // Index 6 is the value after --request and index 8 the value after --response in the reader's
  // argv.
  EXPECT_EQ(probe.at("argv").at(6), (ev / "request.json").string());
  EXPECT_EQ(probe.at("argv").at(8), (ev / "response.json").string());
}

// Paths are made absolute without resolving links: the reader is told the
// working directory as the caller named it.
TEST_F(EmbeddedProvider, WorkingDirectoryThroughALinkKeepsTheLinkPath) {
  const auto reader = provider(root("fake", {{"mode", "success"}}));
  const fs::path linked = dir_ / "jobs" / "linked-job";
  // The job is reached through a directory link; the evidence is written through the link into the
  // real directory.
  fs::create_directory_symlink(work("real-job"), linked);
  ASSERT_EQ(outcomeOf([&] { reader->read(request(linked)); }), "ok");
  const fs::path ev = evidence(linked);
  // evidence_directory keeps the link in its path, so the path is made absolute without resolving
  // links.
  EXPECT_EQ(json::parse(readFileBytes(ev / "request.json")).at("evidence_directory"), ev.string());
  const json probe = probeOf(linked);
  EXPECT_EQ(probe.at("argv").at(6), (ev / "request.json").string());
  EXPECT_EQ(probe.at("argv").at(8), (ev / "response.json").string());
}

TEST_F(EmbeddedProvider, FinishedRunIsReusedWithoutStartingTheReader) {
  const FakeReaderRoot fake = root("fake", {{"mode", "success"}});
  const auto reader = provider(fake);
  const fs::path job = work("job");
  // The first read runs the reader and leaves finished outputs to reuse.
  const AgentReaderResponse first = reader->read(request(job));

  // Any process started now would fail: the interpreter exits 99 at once.
  writeFileBytes(fake.root() / FakeReaderRoot::kInterpreter, "#!/bin/sh\nexit 99\n");
  // Without the probe file, the check below shows whether any process wrote a new one.
  fs::remove(evidence(job) / "fake_reader_probe.json");
  // The provider must leave the log as it is when it reuses a finished run.
  writeFileBytes(evidence(job) / "bridge.stdout.log", "kept");
  const AgentReaderResponse again = reader->read(request(job));
  EXPECT_EQ(again.drawing_id, first.drawing_id);
  ASSERT_EQ(again.readings.size(), first.readings.size());
  EXPECT_EQ(*again.readings[1].value, *first.readings[1].value);
  EXPECT_FALSE(fs::exists(evidence(job) / "fake_reader_probe.json"));
  EXPECT_EQ(readFileBytes(evidence(job) / "bridge.stdout.log"), "kept");

  // The reused evidence is verified each time.
  std::string response = readFileBytes(evidence(job) / "response.json");
  // The first "120.0" becomes "720.0", one changed byte that the evidence check catches on the
  // next read.
  response[response.find("120.0")] = '7';
  writeFileBytes(evidence(job) / "response.json", response);
  EXPECT_EQ(outcomeOf([&] { reader->read(request(job)); }),
            "runtime_error: Embedded reader evidence identity changed");
}

TEST_F(EmbeddedProvider, ChangedRequestForAFinishedRunIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const FakeReaderRoot&, ReaderRequest&)> change;
  };
  const std::vector<Case> cases = {
      {"another image",
       [&](const FakeReaderRoot&, ReaderRequest& r) {
         // A copy with the same bytes under another name still counts as another request.
         writeFileBytes(dir_ / "other.png", readFileBytes(image()));
         r.input_png = dir_ / "other.png";
       }},
      {"the same image through another path",
       [&](const FakeReaderRoot&, ReaderRequest& r) {
         // The same file, spelled through "jobs/.." instead, is also refused, so the request path
         // is compared as given and not folded first.
         r.input_png = dir_ / "jobs" / ".." / "drawing.png";
       }},
      {"another drawing id", [](const FakeReaderRoot&, ReaderRequest& r) { r.drawing_id = "p-8"; }},
      {"manifest edited after start-up",
       [](const FakeReaderRoot& f, ReaderRequest&) {
         // An appended space leaves the JSON the same but changes the manifest's digest that
         // request.json records.
         writeFileBytes(f.manifestPath(), readFileBytes(f.manifestPath()) + " ");
       }},
      {"configuration edited after start-up",
       [](const FakeReaderRoot& f, ReaderRequest&) {
         // The config still passes as a success config, yet its digest no longer matches the one
         // recorded in the request.
         writeFileBytes(f.root() / FakeReaderRoot::kConfig, "{\"mode\": \"success\", \"x\": 1}\n");
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    const FakeReaderRoot fake = root("fake-" + std::to_string(index), {{"mode", "success"}});
    const auto reader = provider(fake);
    const fs::path job = work("job-" + std::to_string(index++));
    ReaderRequest changed = request(job);
    // The first read must succeed so the second one meets a finished run.
    ASSERT_EQ(outcomeOf([&] { reader->read(changed); }), "ok") << c.what;
    const std::string written = readFileBytes(evidence(job) / "request.json");
    c.change(fake, changed);
    EXPECT_EQ(outcomeOf([&] { reader->read(changed); }),
              "runtime_error: Embedded reader request identity changed")
        << c.what;
    // The refused read leaves the earlier request.json exactly as it was.
    EXPECT_EQ(readFileBytes(evidence(job) / "request.json"), written) << c.what;
  }
}

// What each misbehaving reader leaves the caller with.
TEST_F(EmbeddedProvider, ReaderFailuresEndWithTheirMessages) {
  // 4000 + 1 + 2040 + 1 + 5 = 6047 bytes, of which the message keeps only the last 2048.
  const std::string large = std::string(4000, 'x') + "\n" + std::string(2040, 'y') + "\nboom!";
  // 1500 two-byte characters put the tail's first byte in the middle of one;
  // the last character is cut after two of its three bytes.
  std::string cut;
  // 3000 bytes of two-byte characters plus "!" and two bytes of a three-byte character make 3003
  // bytes; the last 2048 start at byte 955, the second byte of a pair.
  for (int i = 0; i < 1500; ++i) cut += "\xC3\xA9";
  cut += "!\xE2\x82";
  // Tracing that tail: byte 955 alone gives one replacement, bytes 956 to 2999 give 1022 whole
  // characters, then "!", then the two cut bytes give a single replacement.
  std::string cutTail = kR;
  for (int i = 0; i < 1022; ++i) cutTail += "\xC3\xA9";
  cutTail += "!" + kR;

  struct Case {
    const char* what;
    json config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"boom and exit 3",
       {{"mode", "fail"}, {"exit_code", 3}, {"stderr_hex", hexOf("boom")}},
       "runtime_error: Embedded reader failed with exit code 3: boom"},
      {"large standard error",
       {{"mode", "fail"}, {"exit_code", 70}, {"stderr_hex", hexOf(large)}},
       "runtime_error: Embedded reader failed with exit code 70: " +
           large.substr(large.size() - 2048)},
      {"nothing on standard error",
       {{"mode", "fail"}, {"exit_code", 255}, {"stderr_hex", ""}},
       "runtime_error: Embedded reader failed with exit code 255: "},
      {"tail cut inside characters",
       {{"mode", "fail"}, {"exit_code", 1}, {"stderr_hex", hexOf(cut)}},
       "runtime_error: Embedded reader failed with exit code 1: " + cutTail},
      {"bytes that are not UTF-8",
       {{"mode", "fail"},
        {"exit_code", 2},
        {"stderr_hex", hexOf("bad \xFF\xFE bytes \xC0\xAF end")}},
       "runtime_error: Embedded reader failed with exit code 2: bad " + kR + kR + " bytes " + kR +
           kR + " end"},
      {"exit 0 without a response",
       {{"mode", "exit_without_response"}},
       "runtime_error: Embedded reader exited without a response"},
      {"wrong drawing id in the response",
       {{"mode", "success"}, {"response_drawing_id", "plate-8"}},
       "runtime_error: Reader provider response identity does not match request 'plate-7'"},
      {"lower-case digest in the evidence",
       {{"mode", "success"}, {"lowercase_digest", true}},
       "runtime_error: Embedded reader evidence file changed"},
      {"evidence path that escapes its root",
       {{"mode", "success"}, {"crop_prefix", "../"}},
       "invalid_argument: Embedded reader evidence crop must not escape its source root"},
      {"response with a byte that is not UTF-8",
       {{"mode", "success"}, {"latin1_file", "response"}},
       "runtime_error: Embedded reader response is invalid JSON: " +
           test_support::kLatin1ParseError},
      {"evidence manifest with a byte that is not UTF-8",
       {{"mode", "success"}, {"latin1_file", "evidence_manifest"}},
       "runtime_error: Embedded reader evidence manifest is invalid JSON: " +
           test_support::kLatin1ParseError},
      {"a reading the response format refuses",
       {{"mode", "success"},
        {"readings",
         {{{"constraint_id", "d_width"},
           {"value", 12.0},
           {"confidence", 0.9},
           {"origin", "operator_confirmed"},
           {"source_bbox", {1, 2, 3, 4}}}}}},
       "runtime_error: Agent-Reader v2 response '{response}' is invalid: root: Agent-Reader v2 "
       "cannot claim operator-confirmed provenance"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const fs::path job = work("job-" + std::to_string(index));
    const auto reader = provider(root("fake-" + std::to_string(index++), c.config));
    std::string expected = c.expected;
    // The response's path depends on the job, so it is spliced in here; 10 is the length of
    // "{response}".
    const auto slot = expected.find("{response}");
    if (slot != std::string::npos) {
      expected.replace(slot, 10, (evidence(job) / "response.json").string());
    }
    const std::string outcome = outcomeOf([&] { reader->read(request(job)); });
    EXPECT_EQ(outcome, expected) << c.what;
    // Every message must be writable into a JSON state or answer.
    EXPECT_NO_THROW(json(outcome).dump()) << c.what;
  }
}

// A run that wrote both outputs is finished even when the reader then
// failed: the failure is reported once, and the next read verifies and reuses
// what it wrote without starting the reader again.
TEST_F(EmbeddedProvider, OutputsOfAFailedRunAreReusedByTheNextRead) {
  // The fake reader writes both outputs and then exits with code 4.
  const auto reader = provider(root("fake", {{"mode", "success"}, {"exit_code", 4}}));
  const fs::path job = work("job");
  // The failure is reported with the reader's standard error, which includes the line it wrote
  // after the evidence.
  EXPECT_EQ(outcomeOf([&] { reader->read(request(job)); }),
            "runtime_error: Embedded reader failed with exit code 4: fake reader: evidence "
            "written\n");
  // Removing the probe shows below whether the next read started the reader.
  fs::remove(evidence(job) / "fake_reader_probe.json");
  AgentReaderResponse again;
  EXPECT_EQ(outcomeOf([&] { again = reader->read(request(job)); }), "ok");
  EXPECT_EQ(again.readings.size(), 2u);
  EXPECT_FALSE(fs::exists(evidence(job) / "fake_reader_probe.json")) << "the reader ran again";
}

// Under an ignored SIGCHLD the kernel reaps the reader itself, and the wait
// has nothing left to wait for.
TEST_F(EmbeddedProvider, AFailedWaitHasItsMessage) {
  const auto reader = provider(root("fake", {{"mode", "success"}}));
  const fs::path job = work("job");
  // Ignoring SIGCHLD lets the kernel reap the child, so the provider's wait finds no child to
  // collect.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  const std::string outcome = outcomeOf([&] { reader->read(request(job)); });
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(outcome, "runtime_error: Embedded reader process wait failed");
}

// The state where only the response exists is not a finished run: the next
// read runs the reader again, with fresh logs.
TEST_F(EmbeddedProvider, ResponseWithoutEvidenceIsRefusedAndTheReaderRunsAgain) {
  // In this mode the fake reader writes the response but no evidence manifest.
  const FakeReaderRoot fake = root("fake", {{"mode", "response_only"}});
  const auto reader = provider(fake);
  const fs::path job = work("job");
  const std::string expected =
      "runtime_error: Embedded reader evidence manifest is invalid JSON: Reader provider cannot "
      "open response: " +
      (evidence(job) / "evidence_manifest.json").string();
  EXPECT_EQ(outcomeOf([&] { reader->read(request(job)); }), expected);
  // The reader's pid from the first run, compared below to show that the second read started a new
  // process.
  const long first_pid = probeOf(job).at("pid");
  // Text planted in the log must be gone after the next run, so each run truncates its logs.
  writeFileBytes(evidence(job) / "bridge.stdout.log", "left from an earlier run");
  EXPECT_EQ(outcomeOf([&] { reader->read(request(job)); }), expected);
  EXPECT_NE(probeOf(job).at("pid").get<long>(), first_pid);
  EXPECT_EQ(readFileBytes(evidence(job) / "bridge.stdout.log"), "");
}

TEST_F(EmbeddedProvider, ProcessStartFailuresHaveTheirMessages) {
  {
    const FakeReaderRoot fake = root("not-executable", {{"mode", "success"}});
    // Without the execute bit, starting the interpreter fails with errno 13, and the message
    // carries that number.
    fs::permissions(fake.root() / FakeReaderRoot::kInterpreter,
                    fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(outcomeOf([&] { provider(fake)->read(request(work("job-1"))); }),
              "runtime_error: Embedded reader process creation failed with system error 13");
  }
  {
    const FakeReaderRoot fake = root("log-is-directory", {{"mode", "success"}});
    const fs::path job = work("job-2");
    // A directory at the standard error log path stops the read before any process starts.
    fs::create_directories(evidence(job) / "bridge.stderr.log");
    EXPECT_EQ(outcomeOf([&] { provider(fake)->read(request(job)); }),
              "runtime_error: Embedded reader cannot create process log handles");
    EXPECT_FALSE(fs::exists(evidence(job) / "fake_reader_probe.json"));
  }
}

// Each reader waits until all four have started, so reads that were made to
// take turns would fail at the barrier.
TEST_F(EmbeddedProvider, ReadsOfDifferentWorkingDirectoriesRunAtOnce) {
  // Each fake reader waits at a barrier for four readers; if reads took turns, the first would
  // wait alone until barrier_seconds ran out and fail.
  const auto reader = provider(root(
      "fake", {{"mode", "success"}, {"barrier", 4}, {"barrier_seconds", hangBound(10s).count()}}));
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const fs::path job = work("job-" + std::to_string(i));
    // i and job are copied into each thread; outcomes is shared, but each thread writes only its
    // own slot.
    threads.emplace_back([&, i, job] {
      outcomes[i] = outcomeOf([&] { reader->read(request(job, "plate-" + std::to_string(i))); });
    });
  }
  // All four threads are joined before the outcomes are read.
  for (std::thread& thread : threads) thread.join();
  for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, "ok");
}

// --- what the reader leaves -------------------------------------------------

// Outputs are read as regular files of at most 16 MiB, and nothing the
// reader leaves at their paths can hold the caller, in the run that left it
// or in a later read of the same working directory.
TEST_F(EmbeddedProvider, OutputsThatAreNotFilesOrTooLargeAreRefused) {
  struct Case {
    const char* what;
    json config;
    std::string expected;        // {ev} stands for the evidence directory
    std::string expected_again;  // the next read, which reuses the outputs
  };
  // Makes a success config that also plants a FIFO at the given path in the evidence directory.
  const auto fifoAt = [](const char* name) {
    return json{{"mode", "success"}, {"plant", {{{"path", name}, {"kind", "fifo"}}}}};
  };
  // Each case gives the outcome of the run that leaves the odd output and of the next read, which
  // treats the outputs as finished and reuses them.
  const std::vector<Case> cases = {
      {"FIFO as evidence manifest", fifoAt("evidence_manifest.json"),
       "runtime_error: Embedded reader evidence manifest is invalid JSON: Reader provider file is "
       "not a regular file: {ev}/evidence_manifest.json",
       "runtime_error: Embedded reader evidence manifest is invalid JSON: Reader provider file is "
       "not a regular file: {ev}/evidence_manifest.json"},
      {"FIFO as response", fifoAt("response.json"),
       "runtime_error: Embedded reader exited without a response",
       "runtime_error: Embedded reader evidence identity changed"},
      {"FIFO as crop", fifoAt("crops/d_width.png"),
       "runtime_error: Embedded reader evidence file changed",
       "runtime_error: Embedded reader evidence file changed"},
      {"40 MB response",
       {{"mode", "success"}, {"response_padding", 40000000}},
       "runtime_error: Reader provider file is larger than 16777216 bytes: {ev}/response.json",
       "runtime_error: Reader provider file is larger than 16777216 bytes: {ev}/response.json"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const fs::path job = work("job-" + std::to_string(index));
    const auto reader = provider(root("fake-" + std::to_string(index++), c.config));
    // Puts the job's evidence path in place of "{ev}", whose length is 4.
    const auto expand = [&](std::string text) {
      const auto slot = text.find("{ev}");
      if (slot != std::string::npos) text.replace(slot, 4, evidence(job).string());
      return text;
    };
    EXPECT_EQ(outcomeOf([&] { reader->read(request(job)); }), expand(c.expected)) << c.what;
    // With the probe removed, the check below shows that the second read started no reader.
    fs::remove(evidence(job) / "fake_reader_probe.json");
    EXPECT_EQ(outcomeOf([&] { reader->read(request(job)); }), expand(c.expected_again)) << c.what;
    EXPECT_FALSE(fs::exists(evidence(job) / "fake_reader_probe.json"))
        << c.what << ": finished outputs are never run again";
  }
}

// A run that ended without outputs is run again; whatever the last run left
// at a log path must not carry the truncation out of the evidence directory
// (through a link) nor hold the caller (a FIFO).
TEST_F(EmbeddedProvider, AnythingButAFileAtALogPathStopsTheNextRun) {
  // A file outside the evidence directory whose bytes must stay unchanged after every case.
  writeFileBytes(dir_ / "outside.txt", "keep me");
  struct Case {
    const char* what;
    json plant;
  };
  const std::vector<Case> cases = {
      {"FIFO as standard output log", {{"path", "bridge.stdout.log"}, {"kind", "fifo"}}},
      {"FIFO as standard error log", {{"path", "bridge.stderr.log"}, {"kind", "fifo"}}},
      {"link to a file outside as standard output log",
       {{"path", "bridge.stdout.log"}, {"kind", "link"}, {"target", (dir_ / "outside.txt")}}},
      {"link to a file outside as standard error log",
       {{"path", "bridge.stderr.log"}, {"kind", "link"}, {"target", (dir_ / "outside.txt")}}},
      {"link to nothing yet as standard error log",
       {{"path", "bridge.stderr.log"}, {"kind", "link"}, {"target", (dir_ / "created.txt")}}},
  };
  int index = 0;
  for (const Case& c : cases) {
    const fs::path job = work("job-" + std::to_string(index));
    const auto reader = provider(root("fake-" + std::to_string(index++),
                                      {{"mode", "exit_without_response"}, {"plant", {c.plant}}}));
    EXPECT_EQ(outcomeOf([&] { reader->read(request(job)); }),
              "runtime_error: Embedded reader exited without a response")
        << c.what;
    fs::remove(evidence(job) / "fake_reader_probe.json");
    // The second read refuses to open the logs and starts no process.
    EXPECT_EQ(outcomeOf([&] { reader->read(request(job)); }),
              "runtime_error: Embedded reader cannot create process log handles")
        << c.what;
    EXPECT_FALSE(fs::exists(evidence(job) / "fake_reader_probe.json")) << c.what;
    // The planted FIFO or link is still there and still of its own kind, so the provider did not
    // replace it.
    EXPECT_EQ(fs::symlink_status(evidence(job) / c.plant.at("path").get<std::string>()).type(),
              c.plant.at("kind") == "fifo" ? fs::file_type::fifo : fs::file_type::symlink)
        << c.what;
  }
  // No log was truncated or written through a link: the outside file keeps its bytes.
  EXPECT_EQ(readFileBytes(dir_ / "outside.txt"), "keep me");
  // A link to a missing file did not create its target.
  EXPECT_FALSE(fs::exists(dir_ / "created.txt"));
}

// The reader exits 0 and leaves a process of its group appending to a file
// of its evidence; that writer is gone before the outputs are read.
TEST_F(EmbeddedProvider, AWriterLeftBehindEndsBeforeTheOutputsAreRead) {
  const auto reader = provider(root("fake", {{"mode", "success"}, {"linger", true}}));
  const fs::path job = work("job");
  ASSERT_EQ(outcomeOf([&] { reader->read(request(job)); }), "ok");
  // The fake reader records the pid of the background writer it leaves running.
  const pid_t writer = std::stoi(readFileBytes(evidence(job) / "writer.pid"));
  const bool ended = processEndsWithin(writer, hangBound(5s));
  EXPECT_TRUE(ended) << "the writer outlived the read";
  // A writer that outlived the read is killed here so it cannot outlast the test.
  if (!ended) ::kill(writer, SIGKILL);
  // The reader's whole process group has ended, not just the writer.
  EXPECT_TRUE(test_support::groupEndsWithin(probeOf(job).at("pgid").get<pid_t>(), hangBound(5s)));
  const std::string written = readFileBytes(evidence(job) / "late.log");
  // The writer's first line shows it ran; the check only requires that it stopped after the read
  // returned.
  EXPECT_EQ(written.rfind("still writing 0\n", 0), 0u) << written;
}

// The pinned script is hashed again before each run: a script swapped after
// start-up never runs, one put back as pinned runs again, and a finished run
// (which starts nothing) is still reused.
TEST_F(EmbeddedProvider, AScriptChangedAfterStartUpNeverRuns) {
  const FakeReaderRoot fake = root("fake", {{"mode", "success"}});
  const fs::path script = fake.root() / FakeReaderRoot::kScript;
  const std::string pinned = readFileBytes(script);
  const auto reader = provider(fake);
  // A finished job made before any change, read again at the end.
  ASSERT_EQ(outcomeOf([&] { reader->read(request(work("finished"))); }), "ok");

  const std::string identity =
      "runtime_error: Embedded reader source identity does not match its manifest";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string expected;
  };
  // The cases run in order on one root: three changes are refused, and the last restores the
  // pinned bytes.
  const std::vector<Case> cases = {
      {"edited", [&] { writeFileBytes(script, pinned + "\n# edited\n"); }, identity},
      {"replaced by another reader", [&] { writeFileBytes(script, "import sys\nsys.exit(0)\n"); },
       identity},
      {"removed with its directory", [&] { fs::remove_all(script.parent_path()); }, identity},
      {"put back as pinned", [&] { writeFileBytes(script, pinned); }, "ok"},
  };
  int index = 0;
  for (const Case& c : cases) {
    c.change();
    const fs::path job = work("job-" + std::to_string(index++));
    EXPECT_EQ(outcomeOf([&] { reader->read(request(job)); }), c.expected) << c.what;
    // The logs are opened only for a process that starts.
    for (const char* file : {"fake_reader_probe.json", "bridge.stdout.log"}) {
      // The probe and the standard output log exist only where the read succeeded, because the
      // logs are opened only for a process that starts.
      EXPECT_EQ(fs::exists(evidence(job) / file), c.expected == "ok") << c.what << ": " << file;
    }
  }
  // The script differs again, but the finished job starts no process, so it is still reused.
  writeFileBytes(script, pinned + "# edited again\n");
  EXPECT_EQ(outcomeOf([&] { reader->read(request(work("finished"))); }), "ok");
}

// --- time-outs --------------------------------------------------------------

struct TimedOutRun {
  std::string outcome;
  std::chrono::milliseconds elapsed;
};

// Times the read with steady_clock so changes to the wall clock cannot skew the elapsed time.
TimedOutRun timedRead(const DrawingReaderProvider& reader, const ReaderRequest& request) {
  const auto start = Clock::now();
  TimedOutRun run;
  run.outcome = outcomeOf([&] { reader.read(request); });
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return run;
}

// The message every timed-out read must give.
const std::string kTimedOut = "runtime_error: Embedded reader exceeded its configured wall timeout";

// The one run at the shortest limit a manifest may set; the reader's
// grandchild ignores SIGTERM and would sleep ten minutes.
TEST_F(EmbeddedProvider, TimeOutAtTheManifestMinimumKillsTheWholeGroup) {
  // The manifest's timeout is 10 seconds, its lowest allowed value, and the reader would sleep
  // 120.
  const auto reader = provider(root("fake", {{"mode", "grandchild"}, {"seconds", 120}}, 10));
  const fs::path job = work("job");
  const TimedOutRun run = timedRead(*reader, request(job));
  EXPECT_EQ(run.outcome, kTimedOut);
  // The run cannot end before its limit.
  EXPECT_GE(run.elapsed, 10s);
  // The same in every build: the limit ends the run, and what comes after it
  // (the kill, the reaping) takes milliseconds.
  EXPECT_LT(run.elapsed, 15s);
  // The fake reader records its grandchild's pid so the test can check that it ended too.
  const pid_t grandchild = std::stoi(readFileBytes(evidence(job) / "grandchild.pid"));
  // Both the reader and its grandchild end, as killing its group would bring about.
  EXPECT_TRUE(processEndsWithin(probeOf(job).at("pid").get<pid_t>(), hangBound(5s)));
  EXPECT_TRUE(processEndsWithin(grandchild, hangBound(5s)))
      << "the grandchild outlived the time-out";
  // The logs hold what the reader wrote before it was killed.
  EXPECT_EQ(readFileBytes(evidence(job) / "bridge.stdout.log"),
            "fake reader: sleeping in mode grandchild\n");
  EXPECT_EQ(readFileBytes(evidence(job) / "bridge.stderr.log"), "fake reader: still working\n");
}

// Runs the same time-out test for each of the fake reader's hanging modes.
class ShortenedTimeOut : public EmbeddedProvider,
                         public ::testing::WithParamInterface<const char*> {};

TEST_P(ShortenedTimeOut, TerminatesAReaderThatWillNotStop) {
  const char* mode = GetParam();
  const auto wall = std::chrono::milliseconds(1500);
  // The 1500 ms wall limit given to the provider replaces the manifest's timeout of 60 seconds.
  const auto reader = provider(root(mode, {{"mode", mode}, {"seconds", 120}}), wall);
  const fs::path job = work(mode);
  const TimedOutRun run = timedRead(*reader, request(job));
  EXPECT_EQ(run.outcome, kTimedOut);
  EXPECT_GE(run.elapsed, wall);
  EXPECT_LT(run.elapsed, wall + 5s);  // as above, the same in every build
  EXPECT_TRUE(processEndsWithin(probeOf(job).at("pid").get<pid_t>(), hangBound(5s)));
  // Only the grandchild mode writes grandchild.pid.
  if (std::string(mode) == "grandchild") {
    EXPECT_TRUE(processEndsWithin(std::stoi(readFileBytes(evidence(job) / "grandchild.pid")),
                                  hangBound(5s)));
  }
  EXPECT_EQ(readFileBytes(evidence(job) / "bridge.stdout.log"),
            std::string("fake reader: sleeping in mode ") + mode + "\n");
  EXPECT_EQ(readFileBytes(evidence(job) / "bridge.stderr.log"), "fake reader: still working\n");
  // The request stays and the outputs are missing, so a later read runs the
  // reader again.
  EXPECT_TRUE(fs::is_regular_file(evidence(job) / "request.json"));
  // The pid of the timed-out run, compared below with the pid of the next run.
  const long first_pid = probeOf(job).at("pid");
  // A second read of the same job starts a new reader, which also times out.
  EXPECT_EQ(timedRead(*reader, request(job)).outcome, kTimedOut);
  EXPECT_NE(probeOf(job).at("pid").get<long>(), first_pid);
}

// Each instance is named after its mode, so test names read as
// Modes/ShortenedTimeOut.TerminatesAReaderThatWillNotStop/sleep.
INSTANTIATE_TEST_SUITE_P(Modes, ShortenedTimeOut,
                         ::testing::Values("sleep", "ignore_sigterm", "grandchild"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace ravo
