#include "platform/descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ravo::platform {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe whose write end the test hands to owners; the read end sees end of
// stream exactly when the write end has been closed.
class DescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    if (write_end_still_ours_) ::close(fds_[1]);
  }

  int writeEnd() {
    write_end_still_ours_ = false;
    return fds_[1];
  }
  bool writeEndClosed() {
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    char byte;
    return ::read(fds_[0], &byte, 1) == 0;
  }

  int fds_[2] = {-1, -1};
  bool write_end_still_ours_ = true;
};

TEST_F(DescriptorTest, DestructionClosesTheDescriptor) {
  { Descriptor owner(writeEnd()); }
  EXPECT_TRUE(writeEndClosed());
}

TEST_F(DescriptorTest, MovingHandsOverWithoutClosing) {
  Descriptor first(writeEnd());
  const int fd = first.get();
  Descriptor second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), fd);
  { Descriptor third = std::move(second); }
  EXPECT_TRUE(writeEndClosed());
}

TEST_F(DescriptorTest, MoveAssignmentClosesWhatTheTargetHeld) {
  Descriptor target(writeEnd());
  Descriptor source(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int null_fd = source.get();
  target = std::move(source);
  EXPECT_TRUE(writeEndClosed());
  EXPECT_EQ(target.get(), null_fd);
  EXPECT_FALSE(source.valid());
}

TEST_F(DescriptorTest, ReleaseGivesUpOwnership) {
  int fd = -1;
  {
    Descriptor owner(writeEnd());
    fd = owner.release();
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_TRUE(isOpen(fd));
  EXPECT_FALSE(writeEndClosed());
  ::close(fd);
}

TEST_F(DescriptorTest, ResetClosesTheOldAndKeepsTheNew) {
  Descriptor owner(writeEnd());
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  owner.reset(null_fd);
  EXPECT_TRUE(writeEndClosed());
  EXPECT_EQ(owner.get(), null_fd);
  // Resetting to the number already held must not close it.
  owner.reset(null_fd);
  EXPECT_TRUE(isOpen(null_fd));
  owner.reset();
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(isOpen(null_fd));
}

// A closed number is handed out again by the next open; a second close by the
// old owner would close that stranger.
TEST_F(DescriptorTest, NothingIsClosedTwice) {
  Descriptor moved_from(writeEnd());
  const int fd = moved_from.get();
  Descriptor closed = std::move(moved_from);
  EXPECT_EQ(closed.close(), 0);
  EXPECT_FALSE(closed.valid());
  const int stranger = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(stranger, fd);
  closed = Descriptor();
  closed.reset();
  { Descriptor gone = std::move(moved_from); }
  EXPECT_TRUE(isOpen(stranger));
  ::close(stranger);
}

TEST(Descriptor, CloseReportsTheError) {
  Descriptor bogus(1 << 20);
  EXPECT_EQ(bogus.close(), EBADF);
  EXPECT_FALSE(bogus.valid());
  EXPECT_EQ(bogus.close(), 0);
  EXPECT_FALSE(Descriptor(-5).valid());
}

}  // namespace
}  // namespace ravo::platform
