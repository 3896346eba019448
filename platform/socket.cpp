/*
 * Turns each POSIX socket call into a bool, a Descriptor or a byte count. Calls cut short by a
 * signal (EINTR) are retried, so callers see only real results or real errors, with errno left as
 * the failing call set it. Created and accepted sockets are owned by a Descriptor; every other
 * function borrows the number. StopSignalsBlocked saves the thread's signal mask in its
 * constructor and puts it back in its destructor.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace ravo::platform {

Descriptor createTcpSocket() {
  return Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
}

bool setReuseAddress(SocketHandle socket) {
  int one = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0;
}

bool bindIpv4(SocketHandle socket, std::uint32_t address_network_order, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Stored as given, with no byte-order conversion, unlike the port.
  address.sin_addr.s_addr = address_network_order;
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool listenSocket(SocketHandle socket, int backlog) { return ::listen(socket, backlog) == 0; }

bool boundPort(SocketHandle socket, std::uint16_t& port) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  port = ntohs(address.sin_port);
  return true;
}

bool AcceptedConnection::lacksDescriptors() const noexcept {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS ||
         error_number == ENOMEM;
}

AcceptedConnection acceptConnection(SocketHandle listening) {
  for (;;) {
    const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    // Built with error 0, so lacksDescriptors is false for a success.
    if (accepted >= 0) return {Descriptor(accepted), 0};
    const int error_number = errno;
    // An ECONNABORTED connection died while queued, so the loop goes on to the next one. Any other
    // errno ends the loop and is handed back.
    if (error_number != EINTR && error_number != ECONNABORTED) return {Descriptor(), error_number};
  }
}

void setTimeouts(SocketHandle socket, int receive_ms, int send_ms) {
  // Splits milliseconds into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
  timeval receive{receive_ms / 1000, (receive_ms % 1000) * 1000};
  timeval send{send_ms / 1000, (send_ms % 1000) * 1000};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof(receive));
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof(send));
}

std::ptrdiff_t receiveSome(SocketHandle socket, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::recv(socket, buffer, size, 0);
    // Any count, including 0 at end of stream, or any error other than EINTR returns at once.
    if (count >= 0 || errno != EINTR) return count;
  }
}

std::ptrdiff_t receiveWithin(SocketHandle socket, char* buffer, std::size_t size, int wait_ms) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed before the first poll, so each retry measures from the original start.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  pollfd ready{socket, POLLIN, 0};
  int result;
  int left_ms = wait_ms;
  for (;;) {
    result = ::poll(&ready, 1, left_ms);
    if (result >= 0 || errno != EINTR) break;
    // A signal cut the wait short: wait only for what is left of it, or
    // steady signals would stretch the wait without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at 0 so a retry past the deadline polls without waiting. A negative value would make
    // poll wait without limit.
    left_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }
  if (result < 0) return -1;
  // A poll time-out is reported as -1 with EAGAIN, the way a recv that hit SO_RCVTIMEO reports it,
  // so callers treat both alike.
  if (result == 0) {
    errno = EAGAIN;
    return -1;
  }
  // Data, the end of the stream or an error is ready: recv returns at once.
  return receiveSome(socket, buffer, size);
}

std::ptrdiff_t sendSome(SocketHandle socket, const char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::send(socket, buffer, size, MSG_NOSIGNAL);
    if (count >= 0 || errno != EINTR) return count;
  }
}

void shutdownBoth(SocketHandle socket) { ::shutdown(socket, SHUT_RDWR); }

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

StopSignalsBlocked::StopSignalsBlocked() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The mask in force before blocking is kept in previous_ for the destructor.
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous_);
}

// Restores the whole old mask rather than unblocking the two signals, so signals that were already
// blocked before construction stay blocked.
StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace ravo::platform
