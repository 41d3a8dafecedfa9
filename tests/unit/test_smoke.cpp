/*
 * Checks that open_uart returns 1 on success, -9 when opening fails.
 */
#include <gtest/gtest.h>

#include "f28upgrade.h"
#include "scripted_line.h"

TEST(PortConnection, OpenUartOnScriptedPort) {
  scripted::Line::instance().reset();
  EXPECT_EQ(open_uart("COM3", 10), 1);
  EXPECT_EQ(open_uart("COM9", 10), -9);
}
