#include "service/local_service.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process_resources.h"
#include "service/http_connection.h"
#include "service/job_recovery.h"
#include "service/local_service_impl.h"

namespace ravo {

namespace {

constexpr std::size_t kMostConnections = 1024;
constexpr std::uint64_t kDescriptorsLeftForJobs = 256;
// How long an accept that found no descriptor waits before it tries again,
// unless a connection closes first.
constexpr std::chrono::milliseconds kAcceptRetryDelay{10};

}  // namespace

std::size_t connectionThreadCount(std::size_t worker_count) {
  return std::min<std::size_t>(std::max<std::size_t>(2 * worker_count, 4), 32);
}

std::size_t connectionCap(std::uint64_t open_file_limit) {
  if (open_file_limit <= kDescriptorsLeftForJobs) return 1;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(open_file_limit - kDescriptorsLeftForJobs, kMostConnections));
}

LocalService::LocalService(LocalServiceConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}

LocalService::~LocalService() = default;

std::string LocalService::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

LocalService::Impl::Impl(LocalServiceConfig configuration) : config(std::move(configuration)) {
  if (config.jobs_directory.empty()) {
    throw std::invalid_argument("Local service jobs_directory must not be empty");
  }
  if (config.worker_count == 0 || config.worker_count > 32) {
    throw std::invalid_argument("Local service worker_count must be between 1 and 32");
  }
  requirePdfHelper(config.pdf_helper.program);
  reader_provider = makeReaderProvider(config.reader_provider);

  std::error_code error;
  std::filesystem::create_directories(config.jobs_directory, error);
  if (error) {
    throw std::runtime_error("Cannot create local service jobs directory: " + error.message());
  }
  jobs_directory_lock = std::make_unique<JobsDirectoryLock>(config.jobs_directory);
  // Only after the lock: a second service must not touch the jobs it would
  // share. Pilot jobs are recovered here too, but their worker starts only
  // once the whole start-up has succeeded, so a failed start runs no stage.
  pilot = std::make_unique<PilotService>(config.jobs_directory / "m23-pilot", reader_provider,
                                         config.pdf_helper);
  recoverPersistedJobs(*this);
  connection_cap = connectionCap(platform::openFileLimit());

  try {
    openListeningSocket();
    // Threads inherit the blocked stop signals, which so reach only the
    // program's main thread.
    platform::StopSignalsBlocked blocked;
    for (std::size_t i = 0; i < config.worker_count; ++i) {
      workers.emplace_back([this] { jobWorkerLoop(); });
    }
    const std::size_t connection_count = connectionThreadCount(config.worker_count);
    for (std::size_t i = 0; i < connection_count; ++i) {
      connection_threads.emplace_back([this] { connectionLoop(); });
    }
    acceptor = std::thread([this] { acceptLoop(); });
    pilot->start();
  } catch (...) {
    stop();
    throw;
  }
}

LocalService::Impl::~Impl() { stop(); }

void LocalService::Impl::openListeningSocket() {
  listen_socket = platform::createTcpSocket();
  if (!listen_socket.valid()) {
    throw std::runtime_error("Cannot create local service socket");
  }
  if (!platform::setReuseAddress(listen_socket.get())) {
    throw std::runtime_error("Cannot make local service port exclusive");
  }
  in_addr loopback{};
  if (::inet_pton(AF_INET, "127.0.0.1", &loopback) != 1) {
    throw std::runtime_error("Cannot encode the loopback address");
  }
  if (!platform::bindIpv4(listen_socket.get(), loopback.s_addr, config.port)) {
    throw std::runtime_error("Cannot bind local service to 127.0.0.1");
  }
  if (!platform::listenSocket(listen_socket.get(), SOMAXCONN)) {
    throw std::runtime_error("Cannot listen on the local service socket");
  }
  if (!platform::boundPort(listen_socket.get(), port)) {
    throw std::runtime_error("Cannot read the local service port");
  }
}

void LocalService::Impl::stop() {
  bool was_stopping;
  {
    std::lock_guard lock(connections_mutex);
    was_stopping = stopping.exchange(true);
    connections_cv.notify_all();
    acceptor_cv.notify_all();
  }
  if (!was_stopping && listen_socket.valid()) {
    // Shutting the listener down wakes a blocked accept; it is closed only
    // once the acceptor has returned, so its descriptor cannot be reused
    // under a running accept.
    platform::shutdownBoth(listen_socket.get());
  }
  if (acceptor.joinable()) acceptor.join();
  listen_socket.reset();
  connections_cv.notify_all();

  for (std::thread& thread : connection_threads) {
    if (thread.joinable()) thread.join();
  }
  {
    // Sockets no connection thread could take (none was started) are closed
    // rather than leaked.
    std::lock_guard lock(connections_mutex);
    for (const PendingConnection& connection : pending_connections) {
      platform::shutdownBoth(connection.socket.get());
    }
    open_connections -= pending_connections.size();
    pending_connections.clear();
  }

  {
    std::lock_guard lock(jobs_mutex);
    workers_stopping.exchange(true);
    jobs_cv.notify_all();
  }
  for (std::thread& thread : workers) {
    if (thread.joinable()) thread.join();
  }
}

void LocalService::Impl::acceptLoop() {
  for (;;) {
    std::size_t open_before_accept;
    {
      // At the cap further clients wait in the listen backlog, so that
      // connections never take the descriptors that jobs need.
      std::unique_lock lock(connections_mutex);
      acceptor_cv.wait(lock, [this] { return stopping || open_connections < connection_cap; });
      if (stopping) return;
      open_before_accept = open_connections;
    }
    platform::AcceptedConnection accepted = platform::acceptConnection(listen_socket.get());
    if (!accepted.socket.valid()) {
      if (stopping) return;
      if (accepted.lacksDescriptors()) {
        // Another accept fails the same way until a descriptor is released:
        // retrying at once would spin a core for as long as that takes.
        std::unique_lock lock(connections_mutex);
        acceptor_cv.wait_for(lock, kAcceptRetryDelay, [&] {
          return stopping || open_connections < open_before_accept;
        });
      } else {
        std::this_thread::yield();
      }
    } else if (stopping) {
      // Closed unanswered as it goes out of scope.
      platform::shutdownBoth(accepted.socket.get());
    } else {
      const auto accepted_at = std::chrono::steady_clock::now();
      platform::setTimeouts(accepted.socket.get(), kHttpSocketTimeoutMs, kHttpSocketTimeoutMs);
      {
        std::lock_guard lock(connections_mutex);
        pending_connections.push_back({std::move(accepted.socket), accepted_at});
        ++open_connections;
      }
      connections_cv.notify_one();
    }
    if (stopping) return;
  }
}

void LocalService::Impl::connectionLoop() {
  for (;;) {
    PendingConnection connection;
    {
      std::unique_lock lock(connections_mutex);
      connections_cv.wait(lock, [this] { return !pending_connections.empty() || stopping; });
      // Queued sockets are still served after the stop began.
      if (pending_connections.empty()) return;
      connection = std::move(pending_connections.front());
      pending_connections.pop_front();
    }
    serveConnection(connection);
    platform::shutdownBoth(connection.socket.get());
    // Counted out only once its descriptor is free again.
    connection.socket.reset();
    {
      std::lock_guard lock(connections_mutex);
      --open_connections;
    }
    acceptor_cv.notify_one();
  }
}

bool LocalService::Impl::hostNamesThisService(const HttpRequest& request) const {
  const auto found = request.headers.find("host");
  if (found == request.headers.end()) return false;
  const std::string_view host = found->second;
  const std::size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (name != "127.0.0.1" && name != "localhost") return false;
  return colon == std::string_view::npos || host.substr(colon + 1) == std::to_string(port);
}

void LocalService::Impl::serveConnection(const PendingConnection& connection) {
  const auto deadline = connection.accepted_at + config.request_deadline;
  serveHttpConnection(connection.socket.get(), deadline, [this](const HttpRequest& request) {
    if (!hostNamesThisService(request)) {
      return makeErrorResponse(400, "Bad Request", "invalid_host",
                               "Host header must name the local service");
    }
    return routeRequest(request);
  });
}

}  // namespace ravo
