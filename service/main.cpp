// ravo-service: the local HTTP service on 127.0.0.1.

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "occt/occt_boundary.h"
#include "platform/process_resources.h"
#include "platform/socket.h"
#include "service/local_service.h"
#include "service/service_options.h"

namespace {

// Written only by handleStopSignal and polled by main's wait loop.
std::atomic<int> stop_requested{0};

// The PDF helper is built and installed beside this program.
std::filesystem::path pdfHelperBesideThisProgram() {
  // read_symlink throws when /proc/self/exe cannot be read, and main then reports a start-up
  // failure.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ravo-pdf-helper";
}

void handleStopSignal(int) { stop_requested.exchange(1); }

}  // namespace

int main(int argc, char** argv) {
  std::optional<ravo::LocalService> service;
  try {
    const ravo::ServiceOptions options = ravo::parseServiceOptions(argc, argv);
    // The handlers are installed before the service starts, so a signal during start-up is
    // recorded and the wait loop ends at once.
    std::signal(SIGINT, handleStopSignal);
    std::signal(SIGTERM, handleStopSignal);
    // A client that hangs up mid-answer must not end the process.
    ravo::platform::ignoreBrokenPipe();
    // Every connection holds a descriptor while it waits for its request.
    ravo::platform::raiseOpenFileLimit();
    ravo::initializeOcct();

    ravo::LocalServiceConfig config;
    config.jobs_directory = options.jobs_directory;
    config.port = options.port;
    config.web_directory = options.web_directory;
    config.worker_count = options.worker_count;
    config.reader_provider.kind = options.reader_provider_kind;
    config.reader_provider.source = options.reader_source;
    config.reader_provider.source_root = options.reader_source_root;
    config.pdf_helper.program = pdfHelperBesideThisProgram();
    // Construction starts every service thread; when it throws, nothing is left running and the
    // catch below reports the error.
    service.emplace(std::move(config));

    std::cout << "Ravo local service: " << service->url() << "\n"
              << "Jobs directory: " << std::filesystem::absolute(options.jobs_directory).string()
              << "\n"
              << std::flush;
    // The 100 ms sleep bounds how long shutdown waits to begin after a signal.
    while (stop_requested.load() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Destroying the service runs its whole stop sequence before the process exits with 0.
    service.reset();
    return 0;
  } catch (const std::exception& error) {
    // Resetting here is a no-op unless the failure came after construction.
    service.reset();
    std::cerr << "ravo-service: " << error.what() << "\n";
    // Usage is printed for every failure, including start-up failures that have nothing to do with
    // the options.
    ravo::printServiceUsage(std::cerr);
    return 1;
  }
}
