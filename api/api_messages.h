// Messages printed by the exports themselves (the port connection, the one-shot upgrade
// and send_app_api).
#pragma once

namespace apimsg {
// The image file named by the caller could not be opened: nothing is streamed.
inline constexpr char kImageNotOpened[] = "image file open fail \r\n";
// The image path names a FIFO, a device or a folder: it is never opened.
inline constexpr char kImageNotAFile[] = "image path is not a file \r\n";
// The image file holds more than the 409600-byte image buffer: its tail would be lost.
inline constexpr char kImageTooLong[] = "image file too long \r\n";
// The walk would stop at a malformed line (its number, counted from 1).
inline constexpr char kImageMalformed[] = "image file error, hex line = %d \r\n";
// The walk would program no data record (the one-shot upgrade).
inline constexpr char kImageNoData[] = "image file holds no data \r\n";
// The image text holds no end-of-file record: it was cut short.
inline constexpr char kImageNoEndRecord[] = "image file has no end record \r\n";
// An image handed over in memory without its bytes (a null pointer).
inline constexpr char kImageNull[] = "image null pointer \r\n";
// The bit rate is too low for a program line and its acknowledgement to fit in one
// attempt's wait: no line could ever be confirmed.
inline constexpr char kBaudTooLow[] = "baud rate too low for program lines \r\n";
// A password text of a wrong length: the unlock's own message, printed by the one-shot
// upgrade before it opens the port.
inline constexpr char kPasswordLength[] = "passwd len error\r\n";
// The port object could not be made, so the port was never opened: the port's own
// message for a port that cannot be connected, in GBK bytes ("com connected fail！\r\n").
inline constexpr char kPortNotConnected[] = "com connected fail\xA3\xA1\r\n";
}  // namespace apimsg
