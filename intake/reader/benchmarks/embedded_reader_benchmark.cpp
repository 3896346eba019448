// The embedded reader provider's cost per reading over the reader process it
// runs: the same fake reader (Python, two readings with their evidence) is
// run directly (posix_spawn, blocking waitpid, the same arguments, directory
// and log files) and through the provider's read, alternately, each time in
// a fresh working directory; a third figure is the reuse of a finished run.
// Prints the median of each and the median of the paired differences.
//
// Usage: intake_reader_benchmark [runs]   (default 40)

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "intake/reader/embedded_reader_provider.h"
#include "intake/reader/sha256.h"
#include "tests/fixtures/reader/fake_reader_root.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times three ways of getting the same readings from one fake reader, using the provider header's
// factory and the fake-reader and temp-directory test helpers. main builds one temporary tree, one
// fake reader root, one image and one provider, then runs an uncounted warm-up and `runs` timed
// rounds. Each round calls runDirectly, then the provider's read twice on the same new directory,
// and keeps each duration from millisecondsSince. median reduces each list of durations at the
// end. environ is passed to posix_spawn, so the direct child gets this process's environment.
extern "C" char** environ;

// Uses the steady clock, so changes to the wall clock cannot distort a measurement.
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its argument by value, so sorting leaves the caller's vector alone. It needs a non-empty
// vector, which runs >= 1 ensures; for {3, 1, 2, 5} it sorts to 1, 2, 3, 5, middle is 2, and the
// even size gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The reader started as plainly as the system allows, with what the provider
// would give it.
void runDirectly(const ravo::test_support::FakeReaderRoot& fake, const fs::path& evidence,
                 const fs::path& image) {
  // The provider's read creates its evidence directory itself, so the direct run does the same and
  // pays the same cost.
  fs::create_directories(evidence);
  // The same six fields as the provider's request, with both digests hashed again on each run as
  // read does.
  const nlohmann::json request = {
      {"drawing_id", "bench"},
      {"evidence_directory", evidence.string()},
      {"input_png", image.string()},
      {"provider_manifest_sha256", ravo::sha256File(fake.manifestPath())},
      {"runtime_config_sha256", ravo::sha256File(fake.root() / fake.kConfig)},
      {"schema_version", "z23-arev-embedded-request-v1"}};
  ravo::test_support::writeFileBytes(evidence / "request.json", request.dump(2) + "\n");

  const std::string program = (fake.root() / fake.kInterpreter).string();
  std::vector<std::string> texts = {program,
                                    "-m",
                                    fake.kModule,
                                    "--runtime-config",
                                    (fake.root() / fake.kConfig).string(),
                                    "--request",
                                    (evidence / "request.json").string(),
                                    "--response",
                                    (evidence / "response.json").string()};
  std::vector<char*> argv;
  // argv points into the buffers of texts, so texts must outlive the posix_spawn call.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin reads from /dev/null, and both logs are created or truncated in the evidence directory,
  // as the provider does.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (evidence / "bridge.stdout.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0666);
  posix_spawn_file_actions_addopen(&actions, 2, (evidence / "bridge.stderr.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // The child runs in the fake root, as the provider's child runs in the source root, so that -m
  // can find the module there.
  posix_spawn_file_actions_addchdir_np(&actions, fake.root().c_str());
  pid_t pid = 0;
  // posix_spawn returns its error number rather than setting errno.
  const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw std::runtime_error("cannot start the fake reader");
  int status = 0;
  // Retries a wait cut short by a signal; any other failure ends the benchmark.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for the fake reader");
  }
  // An exit by signal or with a non-zero code counts as a failure, matching the provider's demand
  // for exit code 0.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the fake reader failed when run directly");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so "abc" becomes a single run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  int code = 0;
  try {
    const ravo::test_support::TempDir temp("ravo-reader-bench");
    const fs::path& dir = temp.path();
    const ravo::test_support::FakeReaderRoot fake(dir / "reader", {{"mode", "success"}});
    const fs::path image = dir / "drawing.png";
    // An 8-byte PNG signature followed by 200000 filler bytes.
    ravo::test_support::writeFileBytes(
        image, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200000, 'p'));
    const auto provider = ravo::makeEmbeddedReaderProvider(fake.manifestPath(), fake.root());

    std::vector<double> direct;
    std::vector<double> provided;
    std::vector<double> reused;
    std::vector<double> overhead;
    // Directory names use i + 1, so the warm-up writes under "0" and every round gets a fresh
    // directory.
    for (int i = -1; i < runs; ++i) {  // run -1 warms the caches and is not counted
      const fs::path plain = dir / "direct" / std::to_string(i + 1);
      const fs::path work = dir / "provider" / std::to_string(i + 1);
      fs::create_directories(work);
      auto start = Clock::now();
      runDirectly(fake, plain / "reader_evidence", image);
      const double plain_ms = millisecondsSince(start);
      start = Clock::now();
      // The first read finds no response and runs the reader. The second read in the same
      // directory finds the response and the evidence manifest, so it only verifies and parses
      // them.
      provider->read({"bench", image, work});
      const double provider_ms = millisecondsSince(start);
      start = Clock::now();
      provider->read({"bench", image, work});
      const double reuse_ms = millisecondsSince(start);
      if (i < 0) continue;
      direct.push_back(plain_ms);
      provided.push_back(provider_ms);
      reused.push_back(reuse_ms);
      // Each difference pairs two runs from the same round, so slow drift in between affects both
      // sides of the difference.
      overhead.push_back(provider_ms - plain_ms);
    }
    std::printf("runs: %d (after one warm-up), each in a fresh working directory\n", runs);
    std::printf("%-40s %10s\n", "", "median ms");
    std::printf("%-40s %10.2f\n", "fake reader run directly", median(direct));
    std::printf("%-40s %10.2f\n", "provider read (runs the reader)", median(provided));
    std::printf("%-40s %10.2f\n", "provider overhead (paired difference)", median(overhead));
    std::printf("%-40s %10.2f\n", "provider read of a finished run (reuse)", median(reused));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "intake_reader_benchmark: %s\n", error.what());
    // Any failure, including one from the provider, ends every round and exits with code 1.
    code = 1;
  }
  return code;
}
