// An image text read once: the program lines streaming sends (each end-of-file record in
// its place), how the walk ended, the dry verdict and the password, from one walk and
// one password search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "f28upgrade.h"
#include "image/program_image.h"

namespace {

TEST(ProgramImage, HoldsWhatStreamingSendsInTheTextsOrder) {
  const std::string text =
      ":02FFF800ABCD00\r\n"   // before any address record: upper address 0
      ":020000040033C7\r\n"   // upper address 0x0033 for every later record
      ":00000001FF\r\n"       // an end of file in the middle
      ":03001000AABB\r\n"     // three bytes promised, two in the line: the third runs on
      ":10FFF8000123456789ABCDEFFEDCBA987654321001\r\n"
      "XY\r\n"                // a line without ':' ends the walk
      ":0400000001020304F2\r\n";
  ProgramImage image;
  ASSERT_TRUE(image.read(text));
  const auto& lines = image.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_FALSE(lines[0].endOfFile);
  EXPECT_EQ(lines[0].lineNumber, 1);
  EXPECT_EQ(lines[0].address, 0xFFF8u);
  EXPECT_EQ(lines[0].count, 2);
  EXPECT_EQ(lines[0].data[0], 0xAB);
  EXPECT_EQ(lines[0].data[1], 0xCD);
  EXPECT_EQ(lines[0].data[2], 0xFF) << "bytes the record does not hold stay erased";
  EXPECT_TRUE(lines[1].endOfFile);
  EXPECT_EQ(lines[1].lineNumber, 3);
  EXPECT_EQ(lines[2].address, 0x330010u);
  EXPECT_EQ(lines[2].count, 3);
  EXPECT_EQ(lines[2].data[1], 0xBB);
  EXPECT_NE(lines[2].data[2], 0xFF) << "the field runs into the next line, as streaming reads it";
  EXPECT_EQ(lines[3].address, 0x33FFF8u);
  EXPECT_EQ(lines[3].count, 16);
  EXPECT_EQ(image.end(), walk::End::BadStart);
  EXPECT_EQ(image.walkedLines(), 6);
  EXPECT_EQ(image.check().result, F28UP_ERR_IMAGE);
  EXPECT_EQ(image.check().dataRecords, 3);
  std::uint8_t password[16] = {};
  ASSERT_TRUE(image.password(password));
  EXPECT_EQ(password[0], 0x01);
  EXPECT_EQ(password[15], 0x10);
}

TEST(ProgramImage, ATextWithoutPasswordOrLines) {
  ProgramImage image;
  ASSERT_TRUE(image.read(":020000040033C7\r\n:00000001FF\r\n"));
  EXPECT_EQ(image.check().result, F28UP_ERR_NO_DATA);
  std::uint8_t password[16] = {7};
  EXPECT_FALSE(image.password(password));
  EXPECT_EQ(password[0], 7) << "untouched";
  ASSERT_TRUE(image.read(""));
  EXPECT_TRUE(image.lines().empty());
  EXPECT_EQ(image.end(), walk::End::NoMoreLines);
  EXPECT_FALSE(image.check().endOfFile);
  // Reading again replaces what was read.
  ASSERT_TRUE(image.read(":0400000001020304F2\r\n:21001000" + std::string(66, '0') + "00\r\n"));
  EXPECT_EQ(image.lines().size(), 1u);
  EXPECT_EQ(image.end(), walk::End::Oversized);
}

}  // namespace
