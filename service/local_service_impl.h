#pragma once
// The state that every route handler of the service works on.
//
// Locks: the jobs lock (jobs_mutex, jobs_cv) guards jobs, job_queue,
// job_sequence, active_jobs, every field of every JobRecord (the analysis
// kept with a job included) and every write of job state and metric lines.
// The connections lock (connections_mutex, with connections_cv where the
// connection threads wait for a socket and acceptor_cv where the acceptor
// waits for one to close) guards pending_connections and open_connections.
// The two are never held together. config, reader_provider, port and
// connection_cap are fixed once the threads run and are read without a
// lock. The stop flags change only by exchange under the mutex their
// waiters use, and all those waiters are woken while it is held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pilot/pilot_service.h"
#include "platform/socket.h"
#include "service/http_transport.h"
#include "service/job_record.h"
#include "service/jobs_directory_lock.h"
#include "service/local_service.h"

namespace ravo {

// min(max(2 x workers, 4), 32).
std::size_t connectionThreadCount(std::size_t worker_count);

// How many accepted connections the service holds at once, queued or being
// served: min(1024, open_file_limit - 256), and at least 1. The 256 left over
// are for the files that jobs write, which idle clients must not take.
std::size_t connectionCap(std::uint64_t open_file_limit);

class LocalService::Impl {
 public:
  // Brings the service up; on a failure after the listener was opened,
  // everything started is stopped before the exception is rethrown.
  explicit Impl(LocalServiceConfig configuration);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The stop sequence; safe to call more than once and from the destructor.
  void stop();

  // The route table: maps one request that named this service to its
  // response. Called by connection threads with no lock held.
  HttpResponse routeRequest(const HttpRequest& request);

  // The body of each job-worker thread; returns once both stop flags are set
  // and the job queue is empty.
  void jobWorkerLoop();

  LocalServiceConfig config;
  // Held from before any job is recovered until the service is destroyed, so
  // that two services never share a jobs directory.
  std::unique_ptr<JobsDirectoryLock> jobs_directory_lock;
  std::shared_ptr<DrawingReaderProvider> reader_provider;  // null when disabled
  // Destroyed after every thread of the local service has ended (its own
  // worker drains its queue first) and before the reader provider it shares.
  std::unique_ptr<PilotService> pilot;

  std::mutex jobs_mutex;
  std::condition_variable jobs_cv;
  std::unordered_map<std::string, std::shared_ptr<JobRecord>> jobs;
  std::deque<std::shared_ptr<JobRecord>> job_queue;
  std::uint64_t job_sequence = 0;
  std::uint64_t active_jobs = 0;

  std::mutex connections_mutex;
  std::condition_variable connections_cv;
  std::condition_variable acceptor_cv;
  // A socket accepted and not yet taken by a connection thread; the queue
  // owns it, and the stop closes those nobody took.
  struct PendingConnection {
    platform::Descriptor socket;
    std::chrono::steady_clock::time_point accepted_at;  // the request deadline runs from here
  };
  std::deque<PendingConnection> pending_connections;
  // Accepted sockets not yet closed, queued or being served; only the
  // acceptor adds to it, and never past connection_cap.
  std::size_t open_connections = 0;
  // From the soft open-file limit at construction (the program raised it
  // before).
  std::size_t connection_cap = 1;

  std::atomic<bool> stopping{false};
  std::atomic<bool> workers_stopping{false};
  platform::Descriptor listen_socket;
  std::uint16_t port = 0;

  std::vector<std::thread> workers;
  std::vector<std::thread> connection_threads;
  std::thread acceptor;

 private:
  // One job from "running" to "completed" or "rejected"; takes the jobs lock
  // only to persist and record, never while the pipeline runs.
  void runJob(JobRecord& job);
  // Records the job as rejected with the failure's code and message, then
  // persists it and appends its metric line; failures of those two are
  // dropped. The caller holds the jobs lock.
  void recordRejection(JobRecord& job, std::chrono::steady_clock::time_point start,
                       std::string_view what);
  void openListeningSocket();
  void acceptLoop();
  void connectionLoop();
  void serveConnection(const PendingConnection& connection);
  // A page in a browser can reach 127.0.0.1 under a foreign name (DNS
  // rebinding); only requests whose Host names this service are routed.
  bool hostNamesThisService(const HttpRequest& request) const;
  HttpResponse healthResponse() const;
};

}  // namespace ravo
