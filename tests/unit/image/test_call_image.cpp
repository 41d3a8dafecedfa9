// The image of each export's call, and the process-wide buffer beside it: a call's
// image is its thread's image text alone, loads fill the process-wide buffer whole,
// and a null path takes a whole copy of the last load, while other threads load.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/messages.h"
#include "common/progress.h"
#include "image/image.h"
#include "stream_support.h"

namespace {

// Drops every message: several threads print here, and no message is looked at.
class Quiet {
 public:
  Quiet() { m_previous = f28::setMessageSink([](const char*, std::size_t, void*) {}, nullptr, &m_context); }
  ~Quiet() { f28::setMessageSink(m_previous, m_context); }

 private:
  f28::MessageSink m_previous = nullptr;
  void* m_context = nullptr;
};

// An image file whose text is 'fill' repeated to n bytes, enciphered with the key in
// force.
std::string imageOf(const streamtest::TempFolder& folder, const std::string& name, char fill, std::size_t n) {
  return folder.image(name, std::string(n, fill));
}

TEST(CallImage, IsTheCallsAloneBesideTheProcessWideBuffer) {
  Quiet quiet;
  streamtest::TempFolder folder;
  const std::string a = imageOf(folder, "a.img", 'A', 1000);
  std::memset(imageBuffer(), 0, kImageBufferSize);
  {
    CallImage call;
    ASSERT_TRUE(call.ready());
    EXPECT_EQ(call.load(a.c_str()), ImageLoad::Opened);
    EXPECT_EQ(call.text(), std::string(1000, 'A'));
    // Another thread sees the process-wide buffer, which the load filled too.
    std::string seen;
    std::thread other([&seen] { seen = std::string(imageText()); });
    other.join();
    EXPECT_EQ(seen, std::string(1000, 'A'));
    // A process-wide change does not reach this call's image.
    imageBuffer()[0] = 'Z';
    EXPECT_EQ(call.text()[0], 'A');
  }
  EXPECT_EQ(imageText()[0], 'Z');
}

TEST(CallImage, ANullPathTakesAWholeCopyOfTheLastLoad) {
  Quiet quiet;
  streamtest::TempFolder folder;
  const std::string a = imageOf(folder, "a.img", 'A', 5000);
  { CallImage first; ASSERT_EQ(first.load(a.c_str()), ImageLoad::Opened); }
  CallImage later;
  EXPECT_EQ(later.load(nullptr), ImageLoad::NullPath);
  EXPECT_EQ(later.text(), std::string(5000, 'A'));
}

// Threads load two images over and over into calls of their own; a third takes null
// path copies. Every copy, and every call's own text, is one whole image.
TEST(CallImage, ConcurrentLoadsNeverLeaveABlend) {
  Quiet quiet;
  streamtest::TempFolder folder;
  const std::string a = imageOf(folder, "a.img", 'A', 300000);
  const std::string b = imageOf(folder, "b.img", 'B', 200000);
  { CallImage seed; ASSERT_EQ(seed.load(a.c_str()), ImageLoad::Opened); }
  const std::string wholeA(300000, 'A');
  const std::string wholeB(200000, 'B');
  std::atomic<int> blends{0};
  std::atomic<bool> done{false};
  auto loader = [&](const std::string& path, const std::string& whole) {
    for (int k = 0; k < 20; ++k) {
      CallImage call;
      call.load(path.c_str());
      if (call.text() != whole) ++blends;
    }
  };
  std::thread ta(loader, a, wholeA);
  std::thread tb(loader, b, wholeB);
  std::thread reader([&] {
    while (!done) {
      CallImage call;
      call.load(nullptr);
      const std::string_view text = call.text();
      if (text != wholeA && text != wholeB) ++blends;
    }
  });
  ta.join();
  tb.join();
  done = true;
  reader.join();
  EXPECT_EQ(blends, 0);
}

// One thread registers callbacks over and over while another reports: every report
// reaches a callback with the user pointer registered with it, never a torn pair.
TEST(CallbackRegistration, IsSafeWhileAnotherThreadReports) {
  struct User {
    int id;
    std::atomic<int>* torn;
  };
  std::atomic<int> torn{0};
  User one{1, &torn};
  User two{2, &torn};
  auto progressOne = [](int, int, void* u) { if (static_cast<User*>(u)->id != 1) ++*static_cast<User*>(u)->torn; };
  auto progressTwo = [](int, int, void* u) { if (static_cast<User*>(u)->id != 2) ++*static_cast<User*>(u)->torn; };
  auto eventOne = [](const f28up_event*, void* u) { if (static_cast<User*>(u)->id != 1) ++*static_cast<User*>(u)->torn; };
  auto eventTwo = [](const f28up_event*, void* u) { if (static_cast<User*>(u)->id != 2) ++*static_cast<User*>(u)->torn; };
  std::atomic<bool> done{false};
  std::thread reporter([&done] {
    f28::CallReport::Sinks legacy;
    legacy.legacy = true;
    f28::CallReport report("COM3", legacy);
    while (!done) report.streamProgress(1, 2);
  });
  for (int k = 0; k < 20000; ++k) {
    const bool first = k % 2 == 0;
    f28::setProgressCallback(first ? +progressOne : +progressTwo, first ? &one : &two);
    f28::setEventCallback(first ? +eventOne : +eventTwo, first ? &one : &two);
  }
  done = true;
  reporter.join();
  f28::setProgressCallback(nullptr, nullptr);
  f28::setEventCallback(nullptr, nullptr);
  EXPECT_EQ(torn, 0);
}

}  // namespace
