// Streaming an image text to the loader, one program line per data record.
//
// The walk: lines end at CR LF (text after the last CR LF is never taken); a line
// must begin with ':' unless it is shorter than 2 characters, which ends the walk;
// fields are cut by position (count 1-2, address 3-6, type character 8, upper address
// or data from 9) and may run into the following text. Only the second type character
// is tested: '1' end of file (the walk goes on), '4' extended linear address (applies
// to every later record of the walk), anything else is data. Checksums are not read.
#pragma once
#include <cstdint>
#include <string_view>

class CRS232;

// Sets the first length bytes of buffer to 0xFF.
void eraseArray(std::uint8_t* buffer, int length);

// Walks the image text and programs every data record. 0, -1, -5, -6, -8, -19.
// After each line the loader confirmed, reports progress with the number of data
// records the walk sends in all.
int send_APP_File(CRS232* port);

// What ended a walk.
enum class ImageWalkEnd {
  NoMoreLines,  // no further CR LF
  ShortLine,    // a line of 0 or 1 characters other than ':'
  BadStart,     // a line of 2 or more characters that does not begin with ':'
  Oversized,    // a record of more than 32 data bytes
};

// The walk of send_APP_File done without a port: nothing is sent or printed.
struct ImageCheck {
  // 0 when streaming would program at least one record and end without a fault;
  // -6 when it would stop at a malformed line; -1 when it would send no data record.
  int result;
  int dataRecords;          // data records streaming sends (those before the walk ends)
  int lines;                // lines taken, counted as streaming counts them
  ImageWalkEnd end;
  int endLine;              // the line that ended the walk (0 for NoMoreLines)
  std::uint64_t dataBytes;  // sum of the counts of those data records
  // An end-of-file record among the lines the walk takes, or the text's last line (which
  // the walk never takes for want of its CR LF) would be one were its CR LF there: it
  // begins with ':', has a count of 0-32 and the type character '1'. Without one the
  // text was cut short. (Streaming does not depend on it: records after the end of
  // file are sent all the same.)
  bool endOfFile;
};
ImageCheck checkImageText(std::string_view text);
