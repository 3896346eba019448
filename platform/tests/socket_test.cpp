#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/support/build_slowdown.h"

namespace ravo::platform {
namespace {

// A listener on 127.0.0.1 at an ephemeral port.
Descriptor openLoopbackListener(std::uint16_t& port) {
  Descriptor listener = createTcpSocket();
  EXPECT_TRUE(listener.valid());
  EXPECT_TRUE(setReuseAddress(listener.get()));
  EXPECT_TRUE(bindIpv4(listener.get(), htonl(INADDR_LOOPBACK), 0));
  EXPECT_TRUE(listenSocket(listener.get(), SOMAXCONN));
  EXPECT_TRUE(boundPort(listener.get(), port));
  EXPECT_NE(port, 0);
  return listener;
}

Descriptor connectTo(std::uint16_t port) {
  Descriptor client = createTcpSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return client;
}

// The socket calls take their waits in whole milliseconds.
int inMilliseconds(std::chrono::milliseconds wait) { return static_cast<int>(wait.count()); }

// Waits, however long a busy machine takes (10 s at most in Release), until
// the socket has something to read or its end.
bool readableSoon(int socket) {
  pollfd ready{socket, POLLIN, 0};
  return ::poll(&ready, 1, inMilliseconds(test_support::hangBound(std::chrono::seconds(10)))) == 1;
}

TEST(Socket, EverySocketIsCloseOnExec) {
  std::uint16_t port = 0;
  const Descriptor listener = openLoopbackListener(port);
  const Descriptor client = connectTo(port);
  const Descriptor accepted = acceptConnection(listener.get()).socket;
  ASSERT_TRUE(accepted.valid());
  for (const Descriptor* socket : {&listener, &client, &accepted}) {
    EXPECT_TRUE(::fcntl(socket->get(), F_GETFD) & FD_CLOEXEC);
  }
}

TEST(Socket, SecondListenerOnABoundPortIsRefused) {
  std::uint16_t port = 0;
  const Descriptor first = openLoopbackListener(port);
  const Descriptor second = createTcpSocket();
  ASSERT_TRUE(setReuseAddress(second.get()));
  EXPECT_FALSE(bindIpv4(second.get(), htonl(INADDR_LOOPBACK), port));
}

TEST(Socket, ShutdownWakesABlockedAccept) {
  std::uint16_t port = 0;
  const Descriptor listener = openLoopbackListener(port);
  auto accepted = std::async(std::launch::async, [&] { return acceptConnection(listener.get()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  shutdownBoth(listener.get());
  ASSERT_EQ(accepted.wait_for(test_support::hangBound(std::chrono::seconds(5))),
            std::future_status::ready);
  const AcceptedConnection outcome = accepted.get();
  EXPECT_FALSE(outcome.socket.valid());
  EXPECT_NE(outcome.error_number, 0);
  EXPECT_FALSE(outcome.lacksDescriptors());
}

// With no descriptor number free below the soft limit, the accept fails for
// lack of descriptors and leaves the connection queued: once a descriptor is
// free again the same connection is accepted.
TEST(Socket, AcceptWithoutAFreeDescriptorSaysSoAndKeepsTheConnection) {
  std::uint16_t port = 0;
  const Descriptor listener = openLoopbackListener(port);
  const Descriptor client = connectTo(port);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // dup takes the lowest free number: a soft limit of that number leaves
  // none free.
  const int lowest_free = ::dup(listener.get());
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  AcceptedConnection refused = acceptConnection(listener.get());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  EXPECT_FALSE(refused.socket.valid());
  EXPECT_EQ(refused.error_number, EMFILE);
  EXPECT_TRUE(refused.lacksDescriptors());

  const AcceptedConnection accepted = acceptConnection(listener.get());
  ASSERT_TRUE(accepted.socket.valid());
  EXPECT_EQ(accepted.error_number, 0);
  ASSERT_EQ(sendSome(client.get(), "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(receiveWithin(accepted.socket.get(), &byte, 1,
                          inMilliseconds(test_support::hangBound(std::chrono::seconds(5)))),
            1);
  EXPECT_EQ(byte, 'x');
}

TEST(Socket, OnlyALackOfDescriptorsOrSocketMemoryCountsAsLackingDescriptors) {
  for (const int error_number : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    EXPECT_TRUE((AcceptedConnection{Descriptor(), error_number}.lacksDescriptors()))
        << error_number;
  }
  for (const int error_number : {0, EINVAL, EBADF, EPERM, EPROTO, EAGAIN}) {
    EXPECT_FALSE((AcceptedConnection{Descriptor(), error_number}.lacksDescriptors()))
        << error_number;
  }
}

TEST(Socket, SendToAClosedPeerFailsWithoutSigpipe) {
  // SIGPIPE keeps its default action here: a send raising it would kill the test.
  std::uint16_t port = 0;
  const Descriptor listener = openLoopbackListener(port);
  Descriptor client = connectTo(port);
  const Descriptor accepted = acceptConnection(listener.get()).socket;
  client.reset();
  const std::string bytes(1 << 20, 'x');
  std::ptrdiff_t result = 0;
  for (int i = 0; i < 100 && result >= 0; ++i)
    result = sendSome(accepted.get(), bytes.data(), bytes.size());
  EXPECT_EQ(result, -1);
}

TEST(Socket, ReceiveTimesOut) {
  std::uint16_t port = 0;
  const Descriptor listener = openLoopbackListener(port);
  const Descriptor client = connectTo(port);
  const Descriptor accepted = acceptConnection(listener.get()).socket;
  setTimeouts(accepted.get(), 200, 200);
  char buffer[16];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiveSome(accepted.get(), buffer, sizeof(buffer)), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(3));
}

// The wait is the call's own, whatever the socket's receive time-out; with
// no wait only bytes that have arrived are taken.
TEST(Socket, ReceiveWithinWaitsAtMostItsOwnTime) {
  std::uint16_t port = 0;
  const Descriptor listener = openLoopbackListener(port);
  Descriptor client = connectTo(port);
  const Descriptor accepted = acceptConnection(listener.get()).socket;
  setTimeouts(accepted.get(), 5000, 5000);
  char buffer[16];
  const auto timed = [&](int wait_ms, std::ptrdiff_t& result) {
    const auto start = std::chrono::steady_clock::now();
    result = receiveWithin(accepted.get(), buffer, sizeof(buffer), wait_ms);
    return std::chrono::steady_clock::now() - start;
  };
  std::ptrdiff_t result = 0;
  // The fault to tell apart is the socket's own 5 s time-out.
  EXPECT_LT(timed(0, result), std::chrono::milliseconds(2500));
  EXPECT_EQ(result, -1);
  const auto waited = timed(200, result);
  EXPECT_EQ(result, -1);
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(3));

  ASSERT_EQ(sendSome(client.get(), "abc", 3), 3);
  // Loopback delivers at once, but give it the time of a context switch.
  EXPECT_EQ(receiveWithin(accepted.get(), buffer, sizeof(buffer),
                          inMilliseconds(test_support::hangBound(std::chrono::seconds(1)))),
            3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // A zero wait takes what has arrived; on a busy machine the kernel may
  // deliver it later than the send returns.
  ASSERT_EQ(sendSome(client.get(), "de", 2), 2);
  ASSERT_TRUE(readableSoon(accepted.get()));
  EXPECT_EQ(receiveWithin(accepted.get(), buffer, sizeof(buffer), 0), 2);
  client.reset();
  ASSERT_TRUE(readableSoon(accepted.get()));
  EXPECT_EQ(receiveWithin(accepted.get(), buffer, sizeof(buffer), 0), 0);
}

// Signals that keep arriving must not stretch the wait: each one ends a
// poll early, and only what is left of the wait may be waited again.
TEST(Socket, ReceiveWithinKeepsItsTimeUnderSteadySignals) {
  struct sigaction wake {};
  struct sigaction previous {};
  wake.sa_handler = [](int) {};  // no SA_RESTART: the poll returns EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &wake, &previous), 0);
  std::uint16_t port = 0;
  const Descriptor listener = openLoopbackListener(port);
  const Descriptor client = connectTo(port);
  const Descriptor accepted = acceptConnection(listener.get()).socket;
  ASSERT_TRUE(accepted.valid());

  const pthread_t receiver = ::pthread_self();
  std::atomic<bool> received{false};
  std::thread signaller([&] {
    // Every 50 ms for 20 s at the most, while the receiver still waits: a
    // wait restarted after each signal lasts that long, far past the bound
    // below, which is itself far past the 500 ms a busy machine stretches.
    for (int i = 0; i < 400 && !received; ++i) {
      ::pthread_kill(receiver, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  char buffer[8];
  const auto start = std::chrono::steady_clock::now();
  const std::ptrdiff_t result = receiveWithin(accepted.get(), buffer, sizeof(buffer), 500);
  const int error = errno;
  const auto waited = std::chrono::steady_clock::now() - start;
  received = true;
  signaller.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EAGAIN);
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

bool stopSignalsBlockedOnThisThread() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
}

TEST(StopSignals, ThreadsStartedWhileBlockedInheritTheMaskAndTheCreatorGetsItBack) {
  ASSERT_FALSE(stopSignalsBlockedOnThisThread());
  bool child_blocked = false;
  {
    StopSignalsBlocked blocked;
    std::thread([&] { child_blocked = stopSignalsBlockedOnThisThread(); }).join();
  }
  EXPECT_TRUE(child_blocked);
  EXPECT_FALSE(stopSignalsBlockedOnThisThread());
}

}  // namespace
}  // namespace ravo::platform
