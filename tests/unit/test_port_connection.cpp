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
#include "scripted_line.h"
#include "serial/crs232.h"
#include "test_stream_support.h"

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

using scripted::Line;

const std::string kOpenFail = "com connected fail\xA3\xA1\r\n";

TEST(PortConnection, PortObjectThatCannotBeMadeGivesTheOpenFailureCode) {
  if (!allocationFailuresWork()) GTEST_SKIP() << "another allocator is in force";
  streamtest::TempFolder folder;
  const std::string image = folder.image("image.hex", ":040000001122334452\r\n:00000001FF\r\n");
  folder.image("Radava-Rozar.hex", ":040000001122334452\r\n:00000001FF\r\n");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());  // for the default image of upgraded_online
  struct Case {
    const char* name;
    int expected;
    std::function<int()> call;
    int pass;  // allocations before the port object: the image check's buffer
    std::string message;
  } cases[] = {
      {"open_uart", -9, [] { return open_uart("COM3", 10); }, 0, kOpenFail},
      {"stop_sample_api", -9, [] { return stop_sample_api("COM3", 10); }, 0, kOpenFail},
      {"read_version_api", -9, [] { return read_version_api("COM3", 10); }, 0, kOpenFail},
      {"enter_update_api", -9, [] { return enter_update_api("COM3", 10); }, 0, kOpenFail},
      {"upgraded_online_file", -9, [&] { return upgraded_online_file("COM3", 10, "", image.c_str()); }, 1,
       kOpenFail},
      {"upgraded_online", -9, [] { return upgraded_online("COM3", 10, ""); }, 1, kOpenFail},
      {"send_test_api", -19, [] { return send_test_api("COM3", 10); }, 0, kOpenFail},
      {"erase_flash_api", -19, [] { return erase_flash_api("COM3", 10, 15); }, 0, kOpenFail},
      {"start_update_api", -19, [] { return start_update_api("COM3", 10); }, 0, kOpenFail},
      {"send_csm_api", -19, [] { return send_csm_api("COM3", 10, ""); }, 0, kOpenFail},
      {"send_app_api", -19, [&] { return send_app_api("COM3", 10, image.c_str()); }, 1, kOpenFail},
      // The image check's own buffer cannot be had: the image cannot be read, so it is
      // refused, and the port is never opened.
      {"upgraded_online_file, no memory for the image check", -6,
       [&] { return upgraded_online_file("COM3", 10, "", image.c_str()); }, 0, "image file open fail \r\n"},
      {"send_app_api, no memory for the image check", -6, [&] { return send_app_api("COM3", 10, image.c_str()); },
       0, "image file open fail \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Line::instance().reset();
    CapturedOutput out;
    int result = 0;
    {
      FailAllocation fail(c.pass);
      EXPECT_NO_THROW(result = c.call());
    }
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(out.text(), c.message);
    EXPECT_EQ(Line::instance().openCount(), 0);
    EXPECT_TRUE(Line::instance().writes().empty());
    EXPECT_EQ(Line::instance().timerDepth(), 0);
    EXPECT_EQ(open_uart("COM3", 10), 1) << "the port stays free";
  }
  std::filesystem::current_path(before);
}

// A port name too long for the string's own storage: building its device path inside
// the port object's construction is the allocation that fails.
TEST(PortConnection, DevicePathThatCannotBeMadeGivesTheOpenFailureCode) {
  if (!allocationFailuresWork()) GTEST_SKIP() << "another allocator is in force";
  if (alignof(CRS232) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    GTEST_SKIP() << "the port object takes the aligned allocation here";
  }
  const std::string name = "/dev/serial/by-id/usb-field-device-port0";
  Line::instance().reset();
  Line::instance().addPort(name);
  CapturedOutput out;
  int result = 0;
  {
    FailAllocation fail(1);  // the object passes, its device path fails
    EXPECT_NO_THROW(result = open_uart(name.c_str(), 10));
  }
  EXPECT_EQ(result, -9);
  EXPECT_EQ(out.text(), kOpenFail);
  EXPECT_EQ(Line::instance().openCount(), 0);
}

}  // namespace
