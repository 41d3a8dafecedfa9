// Timer precision on the POSIX backend: while a polling call holds it, the calling
// thread's timer slack (the lateness the kernel allows every sleep) is 1 ns; the
// thread's own slack comes back when the outermost hold ends. Other threads keep theirs.
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <thread>

#include "serial/os_comm.h"

namespace {

long slack() { return ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); }

class TimerSlackTest : public ::testing::Test {
 protected:
  void SetUp() override { m_own = slack(); }
  void TearDown() override { ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(m_own), 0, 0, 0); }
  long m_own = 0;
};

TEST_F(TimerSlackTest, NestedHoldsKeepOneNanosecondUntilTheOutermostEnds) {
  ASSERT_EQ(::prctl(PR_SET_TIMERSLACK, 200000UL, 0, 0, 0), 0);
  os::timerPrecisionBegin();
  EXPECT_EQ(slack(), 1);
  os::timerPrecisionBegin();  // an export that calls another
  os::timerPrecisionEnd();
  EXPECT_EQ(slack(), 1);
  os::timerPrecisionEnd();
  EXPECT_EQ(slack(), 200000);
}

TEST_F(TimerSlackTest, AnEndWithoutABeginChangesNothing) {
  ASSERT_EQ(::prctl(PR_SET_TIMERSLACK, 70000UL, 0, 0, 0), 0);
  os::timerPrecisionEnd();
  EXPECT_EQ(slack(), 70000);
  os::timerPrecisionBegin();
  os::timerPrecisionEnd();
  os::timerPrecisionEnd();
  EXPECT_EQ(slack(), 70000);
}

TEST_F(TimerSlackTest, OtherThreadsKeepTheirSlack) {
  ASSERT_EQ(::prctl(PR_SET_TIMERSLACK, 50000UL, 0, 0, 0), 0);
  os::timerPrecisionBegin();
  long otherHeld = 0;
  std::thread holder([&otherHeld] {
    ::prctl(PR_SET_TIMERSLACK, 90000UL, 0, 0, 0);
    os::timerPrecisionBegin();
    os::timerPrecisionEnd();
    otherHeld = slack();
  });
  holder.join();
  EXPECT_EQ(slack(), 1);  // this thread's hold is untouched by the other's end
  os::timerPrecisionEnd();
  EXPECT_EQ(slack(), 50000);
  EXPECT_EQ(otherHeld, 90000);
}

}  // namespace
