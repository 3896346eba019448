// Writing a pilot job's evidence bundle beside GNU tar archiving the same
// files. A job directory of the usual shape is laid down once (source,
// candidates, reader evidence, review, reviewed graph, model files, traffic)
// with a large source drawing; then, in turn, our manifest and archive, our
// archive alone, and `tar -cf` of the same members are timed. Medians over
// the runs are printed side by side. Not a test: run it by hand.
//
// Usage: pilot_evidence_bundle_benchmark [runs] [source MiB]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "intake/reader/sha256.h"
#include "pilot/evidence_bundle.h"
#include "pilot/pilot_record.h"
#include "pilot/ustar_archive.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The parent directories are created first. Each byte is the low 8 bits of one 64-bit draw, so the
// same seed gives the same files.
void writeRandom(const fs::path& path, std::size_t bytes, std::mt19937_64& random) {
  fs::create_directories(path.parent_path());
  std::string data(bytes, '\0');
  for (char& c : data) c = static_cast<char>(random() & 0xFF);
  std::ofstream(path, std::ios::binary) << data;
}

double medianMs(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // For an even count this takes the upper middle: of 4 samples it returns the third smallest.
  // runs is at least 1, so the vector is never empty.
  return samples[samples.size() / 2];
}

double timeMs(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or non-positive argument gives 0 or less and is raised to 1 run.
  const int runs = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 11;
  const std::size_t source_mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 32;
  const fs::path root = fs::temp_directory_path() / "ravo-bundle-benchmark";
  fs::remove_all(root);

  ravo::PilotRecord record;
  record.job_id = "pilot-00000001";
  record.drawing_id = "plate-7";
  record.source_filename = "plate.png";
  record.media_type = "image/png";
  // Fills source_path and job_dir beneath root, where the files below are laid down.
  ravo::derivePilotPaths(record, root);
  record.route = "raster_scan_eye";
  record.route_reason_codes = {"explicit_png_raster_input"};
  record.review_decision_id = "review-1";

  std::mt19937_64 random(7);
  const fs::path job = record.job_dir;
  // The shift turns MiB into bytes: 32 becomes 33,554,432.
  writeRandom(record.source_path, source_mib << 20, random);
  writeRandom(job / "candidates.json", 4 << 10, random);
  writeRandom(job / "reviewed_normalized.png", 2 << 20, random);
  writeRandom(job / "review" / "review-1.json", 2 << 10, random);
  writeRandom(job / "reviewed_graph.json", 8 << 10, random);
  writeRandom(job / "model" / "reviewed_graph.step", 600 << 10, random);
  for (const char* view : {"front", "top", "side"}) {
    writeRandom(job / "model" / (std::string("reviewed_graph_") + view + ".svg"), 40 << 10, random);
  }
  writeRandom(job / "model" / "reviewed_graph_report.json", 6 << 10, random);
  writeRandom(job / "pilot_traffic.json", 5 << 10, random);
  for (int i = 0; i < 40; ++i) {
    writeRandom(job / "reader_evidence" / ("page_" + std::to_string(i) + ".json"), 16 << 10,
                random);
  }

  // The members our archive holds, for the archive alone and for tar.
  ravo::writeEvidenceBundle(record);
  // The bundle is written once before the walk so that the files it lays down are listed too. The
  // state file and anything named evidence_bundle.tar* are skipped.
  std::vector<ravo::UstarMember> members;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(job)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().lexically_relative(job).generic_string();
    if (name == "pilot_state.json" || name.starts_with("evidence_bundle.tar")) continue;
    members.push_back({name, entry.path()});
  }
  // Sorting by name gives the list file and our archive the same member order.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  const fs::path list = root / "members.txt";
  std::uintmax_t total = 0;
  {
    // The inner scope closes the stream so the list is flushed before tar reads it.
    std::ofstream out(list);
    for (const ravo::UstarMember& member : members) {
      out << member.name << "\n";
      total += fs::file_size(member.file);
    }
  }
  ravo::platform::ProcessOptions tar;
  tar.program = "/usr/bin/tar";
  // -C makes tar resolve the relative names from the list against the job directory.
  tar.arguments = {"--format=ustar", "-cf", (root / "gnu.tar").string(), "-C", job.string(), "-T",
                   list.string()};

  std::vector<double> bundle_ms, archive_ms, tar_ms;
  // Each run times the three writers in the same order, and each one overwrites its previous
  // output.
  for (int run = 0; run < runs; ++run) {
    bundle_ms.push_back(timeMs([&] { ravo::writeEvidenceBundle(record); }));
    archive_ms.push_back(timeMs([&] { ravo::writeUstarArchive(root / "ours.tar", members); }));
    tar_ms.push_back(timeMs([&] {
      // A non-zero exit from tar, e.g. after the 120-second limit, ends the whole benchmark.
      if (ravo::platform::runProcess(tar, std::chrono::seconds(120)).exit_code != 0) {
        std::fprintf(stderr, "tar failed\n");
        std::exit(1);
      }
    }));
  }
  std::printf("%zu members, %.1f MiB, %d runs (median ms)\n", members.size(),
              static_cast<double>(total) / (1 << 20), runs);
  std::printf("  evidence bundle (manifest with SHA-256 of every file, then archive): %8.2f\n",
              medianMs(bundle_ms));
  std::printf("  our ustar archive alone (write, fsync, rename, fsync dir):           %8.2f\n",
              medianMs(archive_ms));
  std::printf("  GNU tar --format=ustar -cf, same members (process start included):   %8.2f\n",
              medianMs(tar_ms));
  // A ratio above 1 means our archive took longer than tar.
  std::printf("  archive / tar: %.2f\n", medianMs(archive_ms) / medianMs(tar_ms));
  fs::remove_all(root);
  return 0;
}
