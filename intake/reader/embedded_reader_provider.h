#pragma once
// The embedded reader provider: readings come from an external reader
// process, a Python module pinned with its runtime configuration by a
// manifest inside one source root. Each read runs the reader at most once
// per working directory and accepts its response only with an evidence
// manifest whose every file identity checks out; a finished run is verified
// and reused, never repeated.
//
// Nothing but the pinned script may be imported for the module: a file that
// Python would run before or instead of it (a package initialiser on the
// module's path, an extension module beside it, a package of its name) is
// refused at construction and again before each run, when it is
// std::runtime_error "Embedded reader bridge_module does not name
// bridge_script" and no process starts. The script itself must keep the
// digest its manifest pinned: before each run it is hashed again, and a
// changed script is std::runtime_error "Embedded reader source identity does
// not match its manifest" without a process.
//
// What the reader leaves is read as files only: its response, evidence
// manifest and evidence files must be regular files of at most 16 MiB, and
// the next run refuses anything but a regular file at a log path
// (std::runtime_error "Embedded reader cannot create process log handles").
// Once the reader has exited, its whole process group is killed before any
// output is read.
//
// The provider holds nothing that changes after construction and takes no
// lock: reads for different working directories may run at once on any
// threads, each blocking its caller for at most the wall time-out plus the
// reaping of the killed process group. Two reads for one working directory
// at once are not coordinated; callers do not issue them.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "intake/reader/reader_provider.h"

namespace ravo {

// Builds the provider from its manifest and source root (both non-empty, as
// makeReaderProvider has checked). Refusals of the configuration are
// std::invalid_argument, an unreadable manifest std::runtime_error "Embedded
// reader manifest is invalid JSON: ...", path failures the library's
// filesystem error, hashing failures those of sha256File.
//
// `wall_timeout` replaces the manifest's "timeout_seconds" as the limit of a
// run (the manifest's value is still checked). Only tests shorten it; neither
// the manifest nor the service's command line can reach it.
std::shared_ptr<DrawingReaderProvider> makeEmbeddedReaderProvider(
    const std::filesystem::path& manifest_path, const std::filesystem::path& source_root,
    std::optional<std::chrono::milliseconds> wall_timeout = std::nullopt);

}  // namespace ravo
