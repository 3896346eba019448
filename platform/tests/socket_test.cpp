#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace ravo::platform {
namespace {

// A listener on 127.0.0.1 at an ephemeral port.
SocketHandle openLoopbackListener(std::uint16_t& port) {
  const SocketHandle listener = createTcpSocket();
  EXPECT_NE(listener, kInvalidSocket);
  EXPECT_TRUE(setReuseAddress(listener));
  EXPECT_TRUE(bindIpv4(listener, htonl(INADDR_LOOPBACK), 0));
  EXPECT_TRUE(listenSocket(listener, SOMAXCONN));
  EXPECT_TRUE(boundPort(listener, port));
  EXPECT_NE(port, 0);
  return listener;
}

SocketHandle connectTo(std::uint16_t port) {
  const SocketHandle client = createTcpSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return client;
}

TEST(Socket, EverySocketIsCloseOnExec) {
  std::uint16_t port = 0;
  const SocketHandle listener = openLoopbackListener(port);
  const SocketHandle client = connectTo(port);
  const SocketHandle accepted = acceptConnection(listener);
  ASSERT_NE(accepted, kInvalidSocket);
  for (SocketHandle socket : {listener, client, accepted}) {
    EXPECT_TRUE(::fcntl(socket, F_GETFD) & FD_CLOEXEC);
  }
  for (SocketHandle socket : {listener, client, accepted}) closeSocket(socket);
}

TEST(Socket, SecondListenerOnABoundPortIsRefused) {
  std::uint16_t port = 0;
  const SocketHandle first = openLoopbackListener(port);
  const SocketHandle second = createTcpSocket();
  ASSERT_TRUE(setReuseAddress(second));
  EXPECT_FALSE(bindIpv4(second, htonl(INADDR_LOOPBACK), port));
  closeSocket(second);
  closeSocket(first);
}

TEST(Socket, ShutdownWakesABlockedAccept) {
  std::uint16_t port = 0;
  const SocketHandle listener = openLoopbackListener(port);
  auto accepted = std::async(std::launch::async, [&] { return acceptConnection(listener); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  shutdownBoth(listener);
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(accepted.get(), kInvalidSocket);
  closeSocket(listener);
}

TEST(Socket, SendToAClosedPeerFailsWithoutSigpipe) {
  // SIGPIPE keeps its default action here: a send raising it would kill the test.
  std::uint16_t port = 0;
  const SocketHandle listener = openLoopbackListener(port);
  const SocketHandle client = connectTo(port);
  const SocketHandle accepted = acceptConnection(listener);
  closeSocket(client);
  const std::string bytes(1 << 20, 'x');
  std::ptrdiff_t result = 0;
  for (int i = 0; i < 100 && result >= 0; ++i)
    result = sendSome(accepted, bytes.data(), bytes.size());
  EXPECT_EQ(result, -1);
  closeSocket(accepted);
  closeSocket(listener);
}

TEST(Socket, ReceiveTimesOut) {
  std::uint16_t port = 0;
  const SocketHandle listener = openLoopbackListener(port);
  const SocketHandle client = connectTo(port);
  const SocketHandle accepted = acceptConnection(listener);
  setTimeouts(accepted, 200, 200);
  char buffer[16];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiveSome(accepted, buffer, sizeof(buffer)), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(3));
  for (SocketHandle socket : {listener, client, accepted}) closeSocket(socket);
}

// The wait is the call's own, whatever the socket's receive time-out; with
// no wait only bytes that have arrived are taken.
TEST(Socket, ReceiveWithinWaitsAtMostItsOwnTime) {
  std::uint16_t port = 0;
  const SocketHandle listener = openLoopbackListener(port);
  const SocketHandle client = connectTo(port);
  const SocketHandle accepted = acceptConnection(listener);
  setTimeouts(accepted, 5000, 5000);
  char buffer[16];
  const auto timed = [&](int wait_ms, std::ptrdiff_t& result) {
    const auto start = std::chrono::steady_clock::now();
    result = receiveWithin(accepted, buffer, sizeof(buffer), wait_ms);
    return std::chrono::steady_clock::now() - start;
  };
  std::ptrdiff_t result = 0;
  EXPECT_LT(timed(0, result), std::chrono::milliseconds(100));
  EXPECT_EQ(result, -1);
  const auto waited = timed(200, result);
  EXPECT_EQ(result, -1);
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(3));

  ASSERT_EQ(sendSome(client, "abc", 3), 3);
  // Loopback delivers at once, but give it the time of a context switch.
  EXPECT_EQ(receiveWithin(accepted, buffer, sizeof(buffer), 1000), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  ASSERT_EQ(sendSome(client, "de", 2), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(receiveWithin(accepted, buffer, sizeof(buffer), 0), 2);
  closeSocket(client);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(receiveWithin(accepted, buffer, sizeof(buffer), 0), 0);
  for (SocketHandle socket : {listener, accepted}) closeSocket(socket);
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
