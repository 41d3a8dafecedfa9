// Messages printed by the exports themselves (the port connection, the one-shot upgrade
// and send_app_api).
#pragma once

namespace apimsg {
// The image file named by the caller could not be opened: nothing is streamed.
inline constexpr char kImageNotOpened[] = "image file open fail \r\n";
// The port object could not be made, so the port was never opened: the port's own
// message for a port that cannot be connected, in GBK bytes ("com connected fail！\r\n").
inline constexpr char kPortNotConnected[] = "com connected fail\xA3\xA1\r\n";
}  // namespace apimsg
