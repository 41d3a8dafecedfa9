// An image text read once into what a call does with it: the program lines streaming
// sends, in the order of the text (each end-of-file record in its place), how the walk
// over the text ended, the dry walk's verdict on it, and its CSM password. One walk and
// one password search make all of it; the call then streams, checks and unlocks from
// here and never reads the text again.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "image/walk.h"

struct ProgramLine {
  int lineNumber;          // the record's line, counted from 1 as streaming counts lines
  bool endOfFile;          // an end-of-file record: nothing is sent for it
  int count;               // data bytes, 0 to 32
  std::uint32_t address;   // the upper address plus the address field
  std::uint8_t data[walk::kMaxRecordBytes];  // in the text's order; 0xFF where the text has none
};

class ProgramImage {
 public:
  static constexpr int kPasswordBytes = 16;

  ProgramImage() = default;
  ~ProgramImage();
  ProgramImage(const ProgramImage&) = delete;
  ProgramImage& operator=(const ProgramImage&) = delete;

  // Reads a text (replacing what was read before): one walk and one password search.
  // false when there was no memory for its lines (the image is then empty).
  bool read(std::string_view text);

  // The data records and end-of-file records the walk took, in order.
  const std::vector<ProgramLine>& lines() const { return m_lines; }
  // How the walk ended (never walk::End::Stopped) and the lines it took.
  walk::End end() const { return m_end; }
  int walkedLines() const { return m_walkedLines; }
  // The dry walk's verdict, as checkImageText gives it.
  const ImageCheck& check() const { return m_check; }
  // The password line's bytes; false (out untouched) when the text holds none.
  bool password(std::uint8_t (&out)[kPasswordBytes]) const;

 private:
  void wipe();

  std::vector<ProgramLine> m_lines;
  walk::End m_end = walk::End::NoMoreLines;
  int m_walkedLines = 0;
  ImageCheck m_check{};
  bool m_hasPassword = false;
  std::uint8_t m_password[kPasswordBytes] = {};
};
