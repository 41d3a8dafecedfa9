// Which pages f28sim's WebSocket serves: the page's own loopback origin, the ones given
// with --allow-origin, and requests that name no origin (not a browser page).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws_origin.h"

namespace {

struct OriginCase {
  const char* origin;
  bool taken;
};

TEST(WebSocketOrigin, OnlyThisMachinesPagesAreTaken) {
  const OriginCase cases[] = {
      {"http://127.0.0.1:8000", true},
      {"http://localhost:41234", true},
      {"http://[::1]:9", true},
      {"https://localhost", true},
      {"HTTP://LocalHost:80", true},
      {"http://127.0.0.1", true},
      {"http://192.0.2.2:8000", false},
      {"http://localhost.example.com", false},   // a name that starts like loopback
      {"http://127.0.0.1.example.com:8000", false},
      {"http://127.0.0.1:8000@example.com", false},
      {"http://127.0.0.1:8000/", false},          // browsers name no path
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:", false},
      {"ws://127.0.0.1:8000", false},
      {"file://", false},
      {"null", false},                            // a file:// page or a sandboxed frame
      {"", false},
  };
  for (const OriginCase& c : cases) {
    EXPECT_EQ(originAllowed(true, c.origin, {}), c.taken) << c.origin;
  }
}

TEST(WebSocketOrigin, AllowOriginAddsExactlyTheOriginsNamed) {
  const std::vector<std::string> extra{"http://192.0.2.7:8000", "null"};
  EXPECT_TRUE(originAllowed(true, "http://192.0.2.7:8000", extra));
  EXPECT_TRUE(originAllowed(true, "HTTP://192.0.2.7:8000", extra));
  EXPECT_TRUE(originAllowed(true, "null", extra));
  EXPECT_TRUE(originAllowed(true, "http://localhost:3000", extra));  // loopback still taken
  EXPECT_FALSE(originAllowed(true, "http://192.0.2.7:8001", extra));
  EXPECT_FALSE(originAllowed(true, "http://192.0.2.7", extra));
}

TEST(WebSocketOrigin, ARequestWithoutAnOriginIsNoBrowserPage) {
  EXPECT_TRUE(originAllowed(false, "", {}));
}

}  // namespace
