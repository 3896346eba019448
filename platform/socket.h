#pragma once
// Thin POSIX layer under the local service's TCP sockets and the signals that
// surround them.
//
// Sockets are created and accepted into a Descriptor, which closes them; the
// other functions borrow the number (SocketHandle) and close nothing. Every
// socket created here carries close-on-exec so that spawned processes never
// inherit one. Sends never raise SIGPIPE (MSG_NOSIGNAL). The functions keep
// no state and may run on any thread.

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "platform/descriptor.h"

namespace ravo::platform {

// A socket number borrowed from its owner.
using SocketHandle = int;

// An IPv4 TCP stream socket with close-on-exec; not valid() on failure
// (errno set).
Descriptor createTcpSocket();

// SO_REUSEADDR on; false on failure. Linux still refuses a second listener
// on a bound port, which is the exclusivity the service needs.
bool setReuseAddress(SocketHandle socket);

// Binds to the IPv4 address in network byte order at `port` (host order).
bool bindIpv4(SocketHandle socket, std::uint32_t address_network_order, std::uint16_t port);

bool listenSocket(SocketHandle socket, int backlog);

// The bound port in host byte order; false when getsockname fails.
bool boundPort(SocketHandle socket, std::uint16_t& port);

// One accept's outcome: the connection, or why there is none.
struct AcceptedConnection {
  Descriptor socket;     // valid() only when a connection was accepted
  int error_number = 0;  // errno saved right after the failed accept; 0 on success

  // The process or the system had no descriptor (EMFILE, ENFILE) or no
  // memory for the socket (ENOBUFS, ENOMEM). The connection stays in the
  // listen backlog, and accepting again fails the same way until something
  // is released, so a caller should wait rather than retry at once.
  bool lacksDescriptors() const noexcept;
};

// Accepts one connection, retrying on EINTR and ECONNABORTED. The returned
// socket carries close-on-exec. Any other failure, including a listening
// socket that was shut down, comes back with its errno.
AcceptedConnection acceptConnection(SocketHandle listening);

// Receive and send time-outs in milliseconds; results are not reported
// because callers proceed either way.
void setTimeouts(SocketHandle socket, int receive_ms, int send_ms);

// One recv of at most `size` bytes, retried on EINTR; returns the count,
// 0 at end of stream, -1 on error or time-out.
std::ptrdiff_t receiveSome(SocketHandle socket, char* buffer, std::size_t size);

// One recv of at most `size` bytes that waits at most `wait_ms` for data to
// arrive (0: takes only what has already arrived, never waits). Returns as
// receiveSome does; -1 also when nothing arrived in time.
std::ptrdiff_t receiveWithin(SocketHandle socket, char* buffer, std::size_t size, int wait_ms);

// One send of at most `size` bytes without SIGPIPE, retried on EINTR;
// returns the count sent or -1.
std::ptrdiff_t sendSome(SocketHandle socket, const char* buffer, std::size_t size);

// shutdown(SHUT_RDWR); wakes a thread blocked in accept or recv on it.
void shutdownBoth(SocketHandle socket);

// Ignores SIGPIPE process-wide (a peer that hung up must not end the process).
void ignoreBrokenPipe();

// While alive, SIGINT and SIGTERM are blocked on the constructing thread;
// threads started in that time inherit the mask and so never take the stop
// signals, which then reach the main thread. Restores the previous mask.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace ravo::platform
