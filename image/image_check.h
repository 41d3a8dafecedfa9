// Whether an image can be programmed whole: checked on the file before an export opens
// its port, and again on the text it loaded. Only a whole image is ever programmed: a
// file cut short at either end (longer than the image buffer, or without its
// end-of-file record) would leave the flash with part of the firmware.
#pragma once
#include <string_view>

#include "image/walk.h"

// The first fault found, in this order.
enum class ImageFault {
  None,
  NotOpened,    // the file could not be opened or read (-6)
  NotAFile,     // the path names a FIFO, a device or a folder: never opened (-6)
  TooLong,      // longer than the image buffer: its tail would be lost (-6)
  Malformed,    // the walk stops at a malformed line (-6; ImageCheck::endLine says which)
  NoData,       // the walk would program no data record (-1; ImageUse::Upgrade only)
  NoEndRecord,  // no end-of-file record: the text was cut short (-6)
};

enum class ImageUse {
  // The one-shot upgrade: an image without data records is refused as well, since the
  // flash would be erased for nothing.
  Upgrade,
  // send_app_api: an image without data records (but whole) is streamed, and returns -1
  // as it always did.
  Stream,
};

struct ImageVerdict {
  ImageFault fault;
  int result;        // 0 with ImageFault::None, else the export's code (-6 or -1)
  ImageCheck check;  // the dry walk of the text (all zero when no text was read)
};

// Reads the file at path (a regular file only; at most one byte more than the image
// buffer) into a buffer of this call's own, deciphers it with the image key in force and
// judges it. A null path judges the text of the image buffer, as an earlier load left
// it (a whole copy of it is judged). Prints nothing; never touches the image buffer.
ImageVerdict checkImageFile(const char* path, ImageUse use);

// The verdict on an image whose dry walk was made already (a call's ProgramImage):
// longer: its file held more than the image buffer.
ImageVerdict judgeImage(const ImageCheck& check, bool longer, ImageUse use);
