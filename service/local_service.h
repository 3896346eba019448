#pragma once
// The running local HTTP service. Constructing a LocalService brings the
// whole service up on 127.0.0.1; destroying it stops it in a fixed order:
// the listener closes, every accepted connection is still answered, then
// the job workers drain their queue. Construct and destroy it on one thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "intake/pdf/pdf_helper_client.h"
#include "intake/reader/reader_provider.h"

namespace ravo {

struct LocalServiceConfig {
  std::filesystem::path jobs_directory;
  std::uint16_t port = 0;  // 0 lets the system choose
  std::filesystem::path web_directory;
  std::size_t worker_count = 0;  // 1 to 32
  ReaderProviderConfig reader_provider;
  // The PDF helper program that pilot renders and vector readings run in;
  // the service does not start without it. The program entry finds it
  // beside its own executable and keeps the default limits; tests shorten
  // them.
  PdfHelperConfig pdf_helper;
  // A request whose head and body have not both arrived this long after its
  // connection was accepted is refused like a stalled client, so that slow
  // clients cannot hold the connection threads. Tests shorten it.
  std::chrono::milliseconds request_deadline{30000};
};

class LocalService {
 public:
  // Throws what starting the service throws; nothing is left running then.
  explicit LocalService(LocalServiceConfig config);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // "http://127.0.0.1:<bound port>".
  std::string url() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravo
