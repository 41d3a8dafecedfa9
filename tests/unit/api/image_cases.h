// The one table of image checks that every image export makes before it opens its
// port: the file calls (send_app_api, upgraded_online_file) and the calls on an image
// held in memory (f28up_send_app_image, f28up_upgrade_image). Each case is an image
// text and what each use of it gives: a refusal before the port (its message alone on
// the output, nothing opened) or a call that runs (what it programs).
#pragma once
#include <string>
#include <vector>

#include "f28upgrade.h"
#include "image/image.h"

namespace imagecases {

// The CSM password of the table's image, in the image's order (the device holds it).
inline constexpr char kPasswordHex[] = "0123456789ABCDEFFEDCBA9876543210";
inline constexpr unsigned char kPassword[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                                0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// Two data records in sector H, the password record, the end of file.
inline const std::string kImage =
    ":020000040030CA\r\n"
    ":040000001122334452\r\n"
    ":20001000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FE0\r\n"
    ":020000040033C7\r\n"
    ":10FFF8000123456789ABCDEFFEDCBA987654321001\r\n"
    ":00000001FF\r\n";
inline constexpr int kImageRecords = 3;

// What one use of an image gives.
struct Outcome {
  int result;
  std::string refusal;  // the message of a refusal before the port; empty: the call runs
};

struct Case {
  std::string name;
  std::string text;    // the deciphered image (the file, or the bytes in memory)
  Outcome stream;      // send_app_api, f28up_send_app_image
  Outcome upgrade;     // upgraded_online_file, f28up_upgrade_image
  std::string programmed;  // the text whose records end up in the flash when a call runs
};

inline std::vector<Case> cases() {
  const std::string eof = ":00000001FF\r\n";
  const std::string body = kImage.substr(0, kImage.size() - eof.size());
  const std::size_t second = body.find(":20001000");
  const std::string eofFirst = body.substr(0, second) + eof + body.substr(second);
  // Filler without CR LF or NUL behind the image, up to a size.
  auto padded = [&](std::size_t size) { return kImage + std::string(size - kImage.size(), 'x'); };
  const Outcome whole{F28UP_OK, ""};
  const Outcome noEnd{F28UP_ERR_IMAGE, "image file has no end record \r\n"};
  const Outcome noData{F28UP_ERR_NO_DATA, "image file holds no data \r\n"};
  const Outcome tooLong{F28UP_ERR_IMAGE, "image file too long \r\n"};
  const std::string badLine = ":040000001122334452\r\n:040010001122334442\r\n1234\r\n:00000001FF\r\n";
  const std::string longRecord = ":040000001122334452\r\n:21001000" + std::string(66, '0') + "00\r\n" + eof;
  const std::string addressOnly = ":020000040033C7\r\n" + eof;
  return {
      {"whole", kImage, whole, whole, kImage},
      {"cut in the middle of a data line", kImage.substr(0, second + 20), noEnd, noEnd, ""},
      {"cut in the middle of the end record", body + ":0000000", noEnd, noEnd, ""},
      {"cut at the end of a line, the end record lost", body, noEnd, noEnd, ""},
      {"no end record, and no data either", ":020000040033C7\r\n", noEnd, noData, ""},
      {"the end record without its CR LF", body + ":00000001FF", whole, whole, kImage},
      {"the end record in the middle, records after it", eofFirst, whole, whole, eofFirst},
      {"exactly the size of the image buffer", padded(kImageBufferSize), whole, whole, kImage},
      {"one byte longer than the image buffer", padded(kImageBufferSize + 1), tooLong, tooLong, ""},
      {"a line without ':' after records", badLine, {F28UP_ERR_IMAGE, "image file error, hex line = 3 \r\n"},
       {F28UP_ERR_IMAGE, "image file error, hex line = 3 \r\n"}, ""},
      {"a record of 33 bytes after a record", longRecord, {F28UP_ERR_IMAGE, "image file error, hex line = 2 \r\n"},
       {F28UP_ERR_IMAGE, "image file error, hex line = 2 \r\n"}, ""},
      // Whole but without data: send_app_api streams nothing and says so (-1) as it
      // always did; the one-shot upgrade never erases for it.
      {"no data record", addressOnly, {F28UP_ERR_NO_DATA, ""}, noData, ""},
      // The walk ends at the empty line: the end record after it is never reached.
      {"an empty first line", "\r\n" + kImage, noEnd, noData, ""},
      {"empty", "", noEnd, noData, ""},
  };
}

}  // namespace imagecases
