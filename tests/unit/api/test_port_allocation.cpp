// The port connection when the port object cannot be made: the export returns its
// open-failure code, and no exception reaches the host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>

#include "capture.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "scripted_wire.h"
#include "serial/crs232.h"
#include "stream_support.h"

namespace {
// Allocations still to pass before one fails; 0 when no failure is armed. Per thread,
// so that nothing else of the test program is affected.
thread_local int t_allocationsBeforeFailure = 0;
thread_local bool t_failureArmed = false;

// Fails the allocation that comes after 'pass' more, on this thread only.
struct FailAllocation {
  explicit FailAllocation(int pass) {
    t_allocationsBeforeFailure = pass;
    t_failureArmed = true;
  }
  ~FailAllocation() { t_failureArmed = false; }
};

// False where another allocator stands in for the one below (valgrind replaces the
// program's operator new with its own): the failures cannot be armed there.
bool allocationFailuresWork();
// False where array allocations that cannot throw do not come through the operator new
// below (the sanitizers make them themselves).
bool arrayAllocationFailuresWork();
}  // namespace

// Global allocation with one armed failure; otherwise plain malloc and free.
void* operator new(std::size_t size) {
  if (t_failureArmed) {
    if (t_allocationsBeforeFailure == 0) {
      t_failureArmed = false;
      throw std::bad_alloc();
    }
    --t_allocationsBeforeFailure;
  }
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

bool allocationFailuresWork() {
  FailAllocation fail(0);
  try {
    // A direct call, which the compiler may not leave out as it may a new-expression.
    void* volatile probe = ::operator new(1);
    ::operator delete(probe);
  } catch (const std::bad_alloc&) {
    return true;
  }
  return false;
}

bool arrayAllocationFailuresWork() {
  FailAllocation fail(0);
  char* volatile probe = new (std::nothrow) char[1];
  delete[] probe;
  return probe == nullptr;
}

using scripted::Wire;

const std::string kOpenFail = "com connected fail\xA3\xA1\r\n";

TEST(PortConnection, PortObjectThatCannotBeMadeGivesTheOpenFailureCode) {
  if (!allocationFailuresWork()) GTEST_SKIP() << "another allocator is in force";
  // The image exports check their image before the port: with a null path, the usable
  // image of an earlier load, of which the check takes a copy first.
  streamtest::TempFolder folder;
  {
    CapturedOutput quiet;
    decodeFileTosrcFile(folder.image("image.hex", ":040000001122334452\r\n:00000001FF\r\n").c_str());
  }
  // upgraded_online's default image of the current folder is checked from its file:
  // that check's buffer comes first too (where such allocations can be counted at all).
  folder.image("Radava-Rozar.hex", ":040000001122334452\r\n:00000001FF\r\n");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  const int fileCheck = arrayAllocationFailuresWork() ? 1 : 0;
  struct Case {
    const char* name;
    int expected;
    std::function<int()> call;
    int pass = 0;  // allocations before the port object's
  } cases[] = {
      {"open_uart", -9, [] { return open_uart("COM3", 10); }},
      {"stop_sample_api", -9, [] { return stop_sample_api("COM3", 10); }},
      {"read_version_api", -9, [] { return read_version_api("COM3", 10); }},
      {"enter_update_api", -9, [] { return enter_update_api("COM3", 10); }},
      {"upgraded_online_file", -9, [] { return upgraded_online_file("COM3", 10, "", nullptr); }, fileCheck},
      {"upgraded_online", -9, [] { return upgraded_online("COM3", 10, ""); }, fileCheck},
      {"send_test_api", -19, [] { return send_test_api("COM3", 10); }},
      {"erase_flash_api", -19, [] { return erase_flash_api("COM3", 10, 15); }},
      {"start_update_api", -19, [] { return start_update_api("COM3", 10); }},
      {"send_csm_api", -19, [] { return send_csm_api("COM3", 10, ""); }},
      {"send_app_api", -19, [] { return send_app_api("COM3", 10, nullptr); }, fileCheck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire::instance().reset();
    CapturedOutput out;
    int result = 0;
    {
      FailAllocation fail(c.pass);  // the port object is the first thing an export allocates
      EXPECT_NO_THROW(result = c.call());
    }
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(out.text(), kOpenFail);
    EXPECT_EQ(Wire::instance().openCount(), 0);
    EXPECT_TRUE(Wire::instance().writes().empty());
    EXPECT_EQ(Wire::instance().timerDepth(), 0);
    EXPECT_EQ(open_uart("COM3", 10), 1) << "the port stays free";
  }
  std::filesystem::current_path(before);
}

// An image file's check reads it into a buffer of its own: when that cannot be had, the
// image cannot be read and is refused, and the port is never opened.
TEST(PortConnection, NoMemoryForTheImageCheckRefusesTheImage) {
  if (!allocationFailuresWork()) GTEST_SKIP() << "another allocator is in force";
  if (!arrayAllocationFailuresWork()) GTEST_SKIP() << "another allocator makes arrays";
  streamtest::TempFolder folder;
  const std::string image = folder.image("image.hex", ":040000001122334452\r\n:00000001FF\r\n");
  const std::function<int()> calls[] = {
      [&] { return upgraded_online_file("COM3", 10, "", image.c_str()); },
      [&] { return send_app_api("COM3", 10, image.c_str()); },
  };
  for (const auto& call : calls) {
    Wire::instance().reset();
    CapturedOutput out;
    int result = 0;
    {
      FailAllocation fail(0);
      EXPECT_NO_THROW(result = call());
    }
    EXPECT_EQ(result, -6);
    EXPECT_EQ(out.text(), "image file open fail \r\n");
    EXPECT_EQ(Wire::instance().openCount(), 0);
    EXPECT_EQ(Wire::instance().timerDepth(), 0);
  }
}

// A port name too long for the string's own storage: building its device path inside
// the port object's construction is the allocation that fails.
TEST(PortConnection, DevicePathThatCannotBeMadeGivesTheOpenFailureCode) {
  if (!allocationFailuresWork()) GTEST_SKIP() << "another allocator is in force";
  if (alignof(CRS232) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    GTEST_SKIP() << "the port object takes the aligned allocation here";
  }
  const std::string name = "/dev/serial/by-id/usb-field-device-port0";
  Wire::instance().reset();
  Wire::instance().addPort(name);
  CapturedOutput out;
  int result = 0;
  {
    FailAllocation fail(1);  // the object passes, its device path fails
    EXPECT_NO_THROW(result = open_uart(name.c_str(), 10));
  }
  EXPECT_EQ(result, -9);
  EXPECT_EQ(out.text(), kOpenFail);
  EXPECT_EQ(Wire::instance().openCount(), 0);
}

}  // namespace
