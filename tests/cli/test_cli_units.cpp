// The tool's own logic: bit rates, secrets, line ends, the image summary, the result
// table and the bar. Device runs are covered by cli_test.py against the simulator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_tools.h"
#include "json.h"
#include "views/library_text.h"
#include "options.h"
#include "platform/platform.h"
#include "views/progress_view.h"
#include "results.h"
#include "checks/version_check.h"

using namespace cli;

namespace {

// One Intel HEX record with its checksum, CR LF ended.
std::string record(int count, unsigned address, int type, const std::vector<int>& data) {
  char head[16];
  std::snprintf(head, sizeof head, ":%02X%04X%02X", count, address & 0xFFFF, type);
  std::string line = head;
  unsigned sum = static_cast<unsigned>(count) + ((address >> 8) & 0xFF) + (address & 0xFF) + static_cast<unsigned>(type);
  for (int b : data) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02X", b & 0xFF);
    line += pair;
    sum += static_cast<unsigned>(b & 0xFF);
  }
  char check[4];
  std::snprintf(check, sizeof check, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return line + check + "\r\n";
}

std::vector<int> bytes(int n, int start = 0) {
  std::vector<int> v;
  for (int k = 0; k < n; ++k) v.push_back((start + k) & 0xFF);
  return v;
}

const std::string kUpper33 = record(2, 0, 4, {0x00, 0x33});
const std::string kEof = record(0, 0, 1, {});

}  // namespace

TEST(CliBaud, RatesAndIndicesMapOntoTheTable) {
  // -b takes the rates, --baud-index the table's indices: each only its own.
  struct Case {
    const char* text;
    int rateIndex;   // parseBitRate's index, -1 when refused
    int tableIndex;  // parseBaudIndex's, -1 when refused
  } cases[] = {{"115200", 10, -1}, {"300", 0, -1},  {"14400", 6, -1}, {"57600", 9, -1},  {"0", -1, 0},
               {"10", -1, 10},     {"7", -1, 7},    {"11", -1, -1},   {"115201", -1, -1}, {"-1", -1, -1},
               {"", -1, -1},       {"9600x", -1, -1}, {"99999999", -1, -1}};
  for (const Case& c : cases) {
    int index = -5;
    EXPECT_EQ(parseBitRate(c.text, index), c.rateIndex >= 0) << c.text;
    if (c.rateIndex >= 0) {
      EXPECT_EQ(index, c.rateIndex) << c.text;
    }
    index = -5;
    EXPECT_EQ(parseBaudIndex(c.text, index), c.tableIndex >= 0) << c.text;
    if (c.tableIndex >= 0) {
      EXPECT_EQ(index, c.tableIndex) << c.text;
    }
  }
  EXPECT_EQ(bitRateOf(6), 14400);
  EXPECT_EQ(bitRateOf(42), 115200);
}

TEST(CliBaud, TheRateComesFromTheOptionTheIndexOrTheEnvironment) {
  struct Case {
    const char* rate;
    const char* tableIndex;
    const char* environment;
    int index;            // -1: refused
    const char* problem;  // part of the problem, or of the hint, when refused
  } cases[] = {
      {"", "", nullptr, 10, ""},
      {"9600", "", nullptr, 5, ""},
      {"", "3", nullptr, 3, ""},
      {"", "", "19200", 7, ""},
      {"57600", "", "19200", 9, ""},  // the command line first
      {"", "2", "19200", 2, ""},
      {"10", "", nullptr, -1, "give --baud-index 10 (115200 bit/s)"},
      {"", "", "5", -1, "$F28UP_BAUD takes a bit rate"},
      {"9600", "5", nullptr, -1, "not both"},
      {"", "11", nullptr, -1, "--baud-index takes the library's table index 0-10"},
      {"12345", "", nullptr, -1, "the rates: 300 600 1200"},
  };
  for (const Case& c : cases) {
    int index = -5;
    std::string problem, hint;
    EXPECT_EQ(chooseBaud(c.rate, c.tableIndex, c.environment, index, problem, hint), c.index >= 0) << c.rate;
    if (c.index >= 0) {
      EXPECT_EQ(index, c.index) << c.rate << "/" << c.tableIndex;
    } else {
      EXPECT_NE((problem + " " + hint).find(c.problem), std::string::npos) << problem << " | " << hint;
    }
  }
}

TEST(CliSecrets, PasswordTextIsExactly32HexDigits) {
  EXPECT_TRUE(isPasswordText(std::string(32, 'F')));
  EXPECT_TRUE(isPasswordText("0123456789abcdefABCDEF0123456789"));
  EXPECT_FALSE(isPasswordText(std::string(31, 'F')));
  EXPECT_FALSE(isPasswordText(std::string(33, 'F')));
  EXPECT_FALSE(isPasswordText(std::string(31, 'F') + "G"));
  EXPECT_FALSE(isPasswordText(""));
}

TEST(CliSecrets, ValuesOfSecretOptionsAreRedactedInMessages) {
  std::vector<std::string> args = {"unlock", "--password", "0123456789ABCDEF0123456789ABCDEX", "--key=SECRETKEY1234567",
                                   "-p", "/dev/ttyS0"};
  std::string msg = "The following arguments were not expected: 0123456789ABCDEF0123456789ABCDEX SECRETKEY1234567 /dev/ttyS0";
  std::string out = redactSecrets(msg, args);
  EXPECT_EQ(out.find("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(out.find("SECRETKEY"), std::string::npos);
  EXPECT_NE(out.find("/dev/ttyS0"), std::string::npos);
}

TEST(CliHexText, LineEndsBecomeCrLfAndTheLastLineGetsOne) {
  struct Case {
    std::string in, out;
  } cases[] = {{":00000001FF", ":00000001FF\r\n"},
               {"a\nb\n", "a\r\nb\r\n"},
               {"a\r\nb\r\n", "a\r\nb\r\n"},
               {"a\rb", "a\r\nb\r\n"},
               {"a\n\nb", "a\r\n\r\nb\r\n"},
               {"", ""}};
  for (const Case& c : cases) {
    std::string out, reason;
    ASSERT_TRUE(normaliseHexText(c.in, out, reason)) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(CliHexText, NulBytesAndOversizedTextsAreRefused) {
  std::string out, reason;
  EXPECT_FALSE(normaliseHexText(std::string(":0000\0", 6), out, reason));
  EXPECT_NE(reason.find("NUL"), std::string::npos);
  // 409600 bytes once LF became CR LF: one byte too many.
  std::string big(409598, 'A');
  big += "\n";
  EXPECT_TRUE(normaliseHexText(big, out, reason));
  big.insert(0, "A");
  EXPECT_FALSE(normaliseHexText(big, out, reason));
}

TEST(CliSummary, CountsRecordsBytesRangesAndThePasswordLine) {
  std::string text = kUpper33 + record(32, 0x0000, 0, bytes(32)) + record(32, 0x0010, 0, bytes(32, 32)) +
                     record(4, 0x0100, 0, bytes(4)) + record(16, 0xFFF8, 0, bytes(16, 0x80)) + kEof;
  ImageSummary s = summarizeText(text, text.size());
  EXPECT_TRUE(s.usable()) << (s.problems.empty() ? "" : s.problems.front());
  EXPECT_EQ(s.lines, 6);
  EXPECT_EQ(s.dataRecords, 4);
  EXPECT_EQ(s.dataBytes, 84u);
  EXPECT_EQ(s.addressRecords, 1);
  EXPECT_EQ(s.eofRecords, 1);
  EXPECT_EQ(s.walkResult, 0);
  EXPECT_TRUE(s.passwordLine);
  EXPECT_EQ(s.recordBytes, (std::vector<std::uint16_t>{32, 32, 4, 16}));
  ASSERT_EQ(s.ranges.size(), 3u);  // two consecutive 16-word lines merge
  EXPECT_EQ(s.ranges[0].first, 0x330000u);
  EXPECT_EQ(s.ranges[0].end, 0x330020u);
  EXPECT_EQ(s.ranges[0].bytes, 64u);
  EXPECT_EQ(s.ranges[2].first, 0x33FFF8u);
  EXPECT_EQ(s.ranges[2].end, 0x340000u);
  // The description says the line is there and never shows its bytes.
  std::string d = describe(s, "x.hex") + describeJson(s);
  EXPECT_NE(d.find("present"), std::string::npos);
  EXPECT_EQ(d.find("808182838485"), std::string::npos);
}

TEST(CliSummary, UnusableTextsSayWhy) {
  const std::string good = record(4, 0x0000, 0, bytes(4));
  struct Case {
    const char* what;
    std::string text;
    const char* problem;  // a word of the first problem
  } cases[] = {
      {"wrong key", std::string("\x93\x11garbage\r\n", 11), "wrong image key"},
      {"no colon", good + "X0000000\r\n" + good + kEof, "line 2"},
      {"over 32 bytes", good + record(33, 0x20, 0, bytes(33)) + kEof, "line 2"},
      {"no data", kUpper33 + kEof, "no data record"},
      {"empty", "", "no data record"},
      {"empty line stops the walk", good + "\r\n" + good + kEof, "never sent"},
      {"checksum", good.substr(0, good.size() - 4) + "00\r\n" + kEof, "Intel HEX check"},
      {"last line without CR LF", good + good.substr(0, good.size() - 2), "no CR LF"},
      {"cut short after a whole line", good + good, "no end-of-file record"},
  };
  for (const Case& c : cases) {
    ImageSummary s = summarizeText(c.text, c.text.size());
    ASSERT_FALSE(s.usable()) << c.what;
    bool mentioned = false;
    for (const std::string& p : s.problems) mentioned = mentioned || p.find(c.problem) != std::string::npos;
    EXPECT_TRUE(mentioned) << c.what << ": " << s.problems.front();
  }
}

TEST(CliSummary, HarmlessOddsAreWarningsOnly) {
  std::string text = record(4, 0, 0, bytes(4)) + kEof + "\r\n";  // a trailing empty line
  ImageSummary s = summarizeText(text, text.size());
  EXPECT_TRUE(s.usable());
  text = record(3, 0, 0, bytes(3)) + kEof + record(2, 0x10, 0, bytes(2));
  s = summarizeText(text, text.size());
  EXPECT_TRUE(s.usable());
  // Odd count, data after the end-of-file record; and the flash map's own: the
  // password words left erased.
  EXPECT_EQ(s.warnings.size() - s.mapWarnings.size(), 2u);
  ASSERT_EQ(s.mapWarnings.size(), 1u);
  EXPECT_NE(s.mapWarnings[0].find("erased"), std::string::npos);
}

TEST(CliSummary, EveryRecordIsComparedWithTheFlash) {
  const std::string upper30 = record(2, 0, 4, {0x00, 0x30});
  const std::string upper34 = record(2, 0, 4, {0x00, 0x34});
  const std::string pw = record(16, 0xFFF8, 0, bytes(16, 0x10));
  const std::string zeroPw = record(16, 0xFFF8, 0, std::vector<int>(16, 0));
  struct Case {
    const char* what;
    std::string text;
    std::string sectors;
    int outsideLine;        // 0: none
    std::uint32_t outsideWord;
    bool allZero;
    const char* refusal;    // a word of the refusal without --force, or ""
    const char* warning;    // a word of a map warning, or ""
  } cases[] = {
      {"sectors H, G and A, the password words", upper30 + record(32, 0x7FF8, 0, bytes(32)) + kUpper33 + pw + kEof, "AGH",
       0, 0, false, "", ""},
      {"no upper address: word 0x000000", record(4, 0x0010, 0, bytes(4)) + kEof, "", 1, 0x10, false, "line 1 writes word 0x000010",
       "erased"},
      {"past the top of the flash", kUpper33 + pw + upper34 + record(4, 0x0000, 0, bytes(4)) + kEof, "A", 4, 0x340000,
       false, "line 4 writes word 0x340000", ""},
      {"an all-zero password", kUpper33 + record(4, 0x8000, 0, bytes(4)) + zeroPw + kEof, "A", 0, 0, true,
       "--allow-permanent-lock", ""},
      {"a record :10FFF8 under another upper address, before the password's",
       upper30 + record(16, 0xFFF8, 0, bytes(16)) + kUpper33 + pw + kEof, "AG", 0, 0, false, "",
       "first record ':10FFF8'"},
      {"half the password words", kUpper33 + record(8, 0xFFF8, 0, bytes(8)) + kEof, "A", 0, 0, false, "", "4 of the 8"},
      {"byte addresses read as words",
       upper30 + record(32, 0x0000, 0, bytes(32)) + record(32, 0x0020, 0, bytes(32)) + record(32, 0x0040, 0, bytes(32)) +
           record(32, 0x0060, 0, bytes(32)) + kUpper33 + pw + kEof,
       "AH", 0, 0, false, "", "every other run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ImageSummary s = summarizeText(c.text, c.text.size());
    ASSERT_TRUE(s.usable()) << s.problems.front();
    EXPECT_EQ(s.sectors, c.sectors);
    EXPECT_EQ(s.firstOutsideLine, c.outsideLine);
    if (c.outsideLine != 0) {
      EXPECT_EQ(s.firstOutsideWord, c.outsideWord);
    }
    EXPECT_EQ(s.passwordAllZero, c.allZero);
    const std::string refusal = mapRefusal(s, MapPolicy{});
    if (c.refusal[0] == '\0') {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
    // --force lifts the flash's bounds alone, --allow-permanent-lock the all-zero password alone.
    EXPECT_EQ(mapRefusal(s, MapPolicy{true, true}), "");
    if (c.allZero) {
      EXPECT_NE(mapRefusal(s, MapPolicy{true, false}), "");
    }
    if (c.outsideLine) {
      EXPECT_NE(mapRefusal(s, MapPolicy{false, true}), "");
    }
    std::string warnings;
    for (const std::string& w : s.mapWarnings) warnings += w + "\n";
    if (c.warning[0] != '\0') {
      EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    }
  }
  // A range is cut where a sector ends, and each piece is named by its sector.
  const std::string across = upper30 + record(32, 0x7FF8, 0, bytes(32)) + kUpper33 + pw + kEof;
  const ImageSummary s = summarizeText(across, across.size());
  ASSERT_GE(s.ranges.size(), 2u);
  EXPECT_EQ(s.ranges[0].first, 0x307FF8u);
  EXPECT_EQ(s.ranges[0].end, 0x308000u);
  EXPECT_EQ(s.ranges[0].sector, 'H');
  EXPECT_EQ(s.ranges[1].first, 0x308000u);
  EXPECT_EQ(s.ranges[1].sector, 'G');
  EXPECT_EQ(s.ranges[0].bytes + s.ranges[1].bytes, 32u);
}

TEST(CliSummary, APasswordOtherThanTheOneGivenIsFound) {
  const std::string text = kUpper33 + record(4, 0x8000, 0, bytes(4)) +
                           record(16, 0xFFF8, 0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA,
                                                  0x98, 0x76, 0x54, 0x32, 0x10}) +
                           kEof;
  EXPECT_FALSE(passwordWordsDiffer(text, "0123456789ABCDEFFEDCBA9876543210"));
  EXPECT_FALSE(passwordWordsDiffer(text, "0123456789abcdefFEDCBA9876543210"));
  EXPECT_TRUE(passwordWordsDiffer(text, "0123456789ABCDEFFEDCBA9876543211"));
  const std::string none = kUpper33 + record(4, 0x8000, 0, bytes(4)) + kEof;
  EXPECT_FALSE(passwordWordsDiffer(none, "0123456789ABCDEFFEDCBA9876543211"));  // writes none of them
  // The summary finds the same on its one walk.
  for (const char* given : {"0123456789ABCDEFFEDCBA9876543210", "0123456789ABCDEFFEDCBA9876543211"}) {
    EXPECT_EQ(summarizeText(text, text.size(), given).passwordDiffers, passwordWordsDiffer(text, given)) << given;
    EXPECT_FALSE(summarizeText(none, none.size(), given).passwordDiffers) << given;
  }
  // Its fingerprint: the first 8 hex digits of the SHA-256 of the 16 bytes 0123...3210.
  EXPECT_EQ(summarizeText(text, text.size(), "", &sha256Hex).passwordPrint, "411d3f1d");
  EXPECT_EQ(summarizeText(none, none.size(), "", &sha256Hex).passwordPrint, "");
  EXPECT_EQ(summarizeText(text, text.size()).passwordPrint, "");  // no digest, no print
}

TEST(CliSummary, FilesLongerThanTheImageBufferAreRefused) {
  std::string text = record(4, 0, 0, bytes(4)) + kEof;
  ImageSummary s = summarizeText(text, 409601);
  EXPECT_FALSE(s.usable());
}

TEST(CliResults, EveryCodeHasAClassAndAnExplanation) {
  struct Case {
    Operation op;
    int code;
    int exit;
  } cases[] = {
      {Operation::Open, 1, kExitOk},           {Operation::Open, -9, kExitPort},
      {Operation::Test, 0, kExitOk},           {Operation::Test, -10, kExitLoaderNak},
      {Operation::Test, -19, kExitPort},       {Operation::Version, 0, kExitOk},
      {Operation::Version, 7, kExitOk},        {Operation::Version, -11, kExitNoApp},
      {Operation::Stop, -1, kExitNoApp},       {Operation::Flash, -1, kExitImage},
      {Operation::Upgrade, -1, kExitNoApp},    {Operation::Upgrade, -2, kExitNoLoader},
      {Operation::Upgrade, -3, kExitUnlock},   {Operation::Upgrade, -13, kExitUnlock},
      {Operation::Flash, -5, kExitProgram},    {Operation::Flash, -6, kExitImage},
      {Operation::Erase, -10, kExitLoaderNak}, {Operation::Flash, -16, kExitImage},
      {Operation::Unlock, -8, kExitInternal},  {Operation::Upgrade, -42, kExitInternal},
      {Operation::Upgrade, -20, kExitUsage},   {Operation::Flash, -20, kExitUsage},
      {Operation::Upgrade, -22, kExitInterrupted},
  };
  for (const Case& c : cases) {
    Explanation e = explain(c.op, c.code);
    EXPECT_EQ(e.exitStatus, c.exit) << c.code;
    EXPECT_FALSE(e.explanation.empty());
    if (c.exit != kExitOk) {
      EXPECT_FALSE(e.suggestion.empty()) << c.code;
    }
  }
  EXPECT_NE(explain(Operation::Upgrade, -2).explanation.find("did not enter its upgrade loader"), std::string::npos);
  // The table in --help names every exit status.
  std::string table = exitStatusTable();
  for (int k = 0; k <= 12; ++k) EXPECT_NE(table.find(" " + std::to_string(k) + "  "), std::string::npos) << k;
}

TEST(CliProgress, BarShowsLinesBytesRateAndTimeLeft) {
  std::string bar = ProgressView::barText(50, 200, 1600, 6656, 3200, 1.5, 120);
  EXPECT_NE(bar.find(" 25%"), std::string::npos) << bar;
  EXPECT_NE(bar.find("50/200 lines"), std::string::npos) << bar;
  EXPECT_NE(bar.find("1.6 KiB/6.5 KiB"), std::string::npos) << bar;
  EXPECT_NE(bar.find("3.1 KiB/s"), std::string::npos) << bar;
  EXPECT_NE(bar.find("0:02 left"), std::string::npos) << bar;
  EXPECT_EQ(bar.find('\n'), std::string::npos);
  // A narrow terminal loses the bar, never the numbers' line length limit.
  EXPECT_LE(ProgressView::barText(1, 3, 0, 0, 0, -1, 40).size(), 39u);
}

TEST(CliProgress, TheBarKeepsItsWidthAsItsNumbersGrow) {
  // From the first line to the last: counts, bytes, speed and time of every width.
  struct Frame {
    int done;
    std::uint64_t bytes;
    double rate, left;
  } frames[] = {{1, 32, 0, -1},          {9, 288, 310, 40},     {10, 320, 1024, 9},
                {99, 3168, 7700, 3},     {257, 8198, 7700, 0}};
  for (double after : {0.0, 130.0}) {
    for (int columns : {80, 120}) {
      std::size_t cells = 0, length = 0;
      for (const Frame& f : frames) {
        const std::string bar = ProgressView::barText(f.done, 257, f.bytes, 8198, f.rate, f.left, columns, after);
        const std::size_t width = bar.find(']');
        ASSERT_NE(width, std::string::npos) << bar;
        if (cells == 0) cells = width, length = bar.size();
        EXPECT_EQ(width, cells) << bar;
        EXPECT_EQ(bar.size(), length) << bar;
      }
    }
  }
}

TEST(CliProgress, PlainLinesFollowEveryCallAndCheckTheirOrder) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ProgressView view(ProgressMode::Plain, out, 80);
  view.begin({32, 32, 4});
  view.update(1, 3);
  view.update(2, 3);
  view.update(3, 3);
  view.end();
  EXPECT_EQ(view.stats().calls, 3);
  EXPECT_TRUE(view.stats().inOrder);
  EXPECT_EQ(view.stats().bytesDone, 68u);
  EXPECT_EQ(view.stats().bytesTotal, 68u);
  std::rewind(out);
  char buf[512] = {0};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::string text(buf, n);
  EXPECT_NE(text.find("progress: 1/3 lines, 32/68 bytes, 33%\n"), std::string::npos) << text;
  EXPECT_NE(text.find("progress: 3/3 lines, 68/68 bytes, 100%\n"), std::string::npos) << text;
  std::fclose(out);
  // A skipped line shows up as out of order.
  ProgressView skip(ProgressMode::None, stderr, 80);
  skip.begin({});
  skip.update(1, 3);
  skip.update(3, 3);
  EXPECT_FALSE(skip.stats().inOrder);
  EXPECT_EQ(skip.stats().bytesTotal, 0u);
}

TEST(CliJson, StringsAreEscaped) {
  EXPECT_EQ(jsonString("a\"b\\c\r\n\x01\xC3"), "\"a\\\"b\\\\c\\r\\n\\u0001\\u00c3\"");
  JsonObject o;
  o.add("n", 3).add("ok", true).add("s", "x").addNull("z");
  EXPECT_EQ(o.str(), "{\"n\":3,\"ok\":true,\"s\":\"x\",\"z\":null}");
}

TEST(CliLibraryText, TheLibrarysGbkMessagesBecomeUtf8) {
  const std::string longGbk =
      "\xD3\xB2\xBC\xFE\xCF\xB5\xCD\xB3\xBF\xC9\xC4\xDC\xB2\xBB\xD6\xA7\xB3\xD6\xCA\xFD"
      "\xBE\xDD\xCE\xBB\xBA\xCD\xCD\xA3\xD6\xB9\xCE\xBB\xD5\xE2\xD6\xD6\xC5\xE4\xBA\xCF\xA3\xA1";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"com connected fail\xA3\xA1\r\n", "com connected fail\xEF\xBC\x81\r\n"},
      {"com connected \xA3\xA1\r\n", "com connected \xEF\xBC\x81\r\n"},
      {longGbk, u8"硬件系统可能不支持数据位和停止位这种配合！"},
      {"open serial succeed ", "open serial succeed "},  // ASCII stays as it is
      {"\xA3", "\xA3"},                                    // half a sequence too
  };
  for (const Case& c : cases) EXPECT_EQ(gbkToUtf8(c.in), c.out) << c.in;
}

TEST(CliVersion, ThreeNumbersEachUpTo255) {
  struct Case {
    const char* text;
    bool ok;
    VersionDigits digits;
  } cases[] = {{"2.3.4", true, {2, 3, 4}},     {"0.0.0", true, {0, 0, 0}},   {"2.10.255", true, {2, 10, 255}},
               {"2.3.256", false, {}},         {"2.3", false, {}},           {"2.3.4.5", false, {}},
               {"2.3.4 ", false, {}},          {"2..4", false, {}},          {"a.b.c", false, {}},
               {"234", false, {}},             {"-1.2.3", false, {}},        {"1.2.0004", false, {}},
               {"", false, {}}};
  for (const Case& c : cases) {
    VersionDigits d{-1, -1, -1};
    EXPECT_EQ(parseVersion(c.text, d), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d, c.digits) << c.text;
      EXPECT_EQ(versionText(d), c.text);
    }
  }
}

TEST(CliSuggest, AMistypedCommandIsMetWithTheClosestName) {
  const std::vector<std::string> commands = {"upgrade", "test",  "version",    "stop",         "enter",
                                             "unlock",  "erase", "flash",      "start",        "image",
                                             "ports",   "image info", "image decode", "image encode"};
  struct Case {
    std::vector<std::string> args;
    const char* meant;
  } cases[] = {
      {{"-p", "COM3", "upgrad"}, "upgrade"}, {{"flsh", "fw.img"}, "flash"},   {{"vers"}, "version"},
      {{"image", "inf", "x.img"}, "image info"}, {{"image", "dec"}, "image decode"}, {{"unlok"}, "unlock"},
      {{"frobnicate"}, ""}, {{"upgrade", "fw.img"}, ""}, {{"st"}, ""},  // too short to tell stop, start
  };
  for (const Case& c : cases) {
    std::string word;
    EXPECT_EQ(suggestCommand(c.args, commands, &word), c.meant) << c.args.back();
  }
}
