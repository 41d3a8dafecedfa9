// Messages printed by the exports themselves (the one-shot upgrade and send_app_api).
#pragma once

namespace apimsg {
// The image file named by the caller could not be opened: nothing is streamed.
inline constexpr char kImageNotOpened[] = "image file open fail \r\n";
}  // namespace apimsg
