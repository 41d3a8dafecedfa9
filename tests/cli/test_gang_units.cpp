// The tool's logic for runs over several ports: the port list, the password map, the
// worst exit status, the rows, the held messages and the summary; and the entries of
// the port list. Runs against devices are in gang_test.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/messages.h"
#include "common/progress.h"
#include "views/gang_view.h"
#include "runs/held_messages.h"
#include "json.h"
#include "runs/password_map.h"
#include "report/port_lines.h"
#include "runs/port_list.h"
#include "results.h"
#include "report/summary_table.h"

using namespace cli;

namespace {

// Both are 32 hex digits, the length and alphabet the map accepts; the malformed cases below are
// made by cutting one to 31 digits. They differ from the first characters on, so a search for an
// eight-character prefix tells which one leaked into a message.
const std::string kPasswordA = "0123456789ABCDEF0123456789ABCDEF";
const std::string kPasswordB = "FEDCBA9876543210FEDCBA9876543210";

// Everything written to a temporary file, read back.
std::string contentOf(std::FILE* f) {
  // The same stream goes from writing to reading here, which the C library allows only after a
  // flush or a reposition. The caller keeps ownership of the file and closes it.
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

}  // namespace

TEST(CliPortList, ValuesSplitAtCommasAndEachPortIsNamedOnce) {
  struct Case {
    std::vector<std::string> given;
    bool ok;
    std::vector<std::string> ports;
    const char* problem;
  } cases[] = {
      {{"/dev/ttyUSB0"}, true, {"/dev/ttyUSB0"}, ""},
      {{"/dev/ttyUSB0", "/dev/ttyUSB1"}, true, {"/dev/ttyUSB0", "/dev/ttyUSB1"}, ""},
      {{"COM3,COM4", "COM5"}, true, {"COM3", "COM4", "COM5"}, ""},
      {{" COM3 , COM4 "}, true, {"COM3", "COM4"}, ""},
      {{}, true, {}, ""},
      {{""}, true, {}, ""},  // no port at all: the command asks for one
      {{"COM3,,COM4"}, false, {}, "empty name"},
      {{"COM3,"}, false, {}, "empty name"},
      {{"COM3", "COM3"}, false, {}, "COM3 is named twice"},
      {{"COM3,COM4", "COM4"}, false, {}, "COM4 is named twice"},
      {{"/dev/a, /dev/a"}, false, {}, "/dev/a is named twice"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ports;
    std::string problem;
    EXPECT_EQ(portList(c.given, ports, problem), c.ok) << ::testing::PrintToString(c.given);
    // The port list is compared only when the values are accepted; for refused values just the
    // wording of the problem is checked, so what the list then holds is left open.
    if (c.ok) {
      EXPECT_EQ(ports, c.ports);
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
  }
#if defined(_WIN32)
  // Device names on Windows ignore case, so COM3 and com3 are one port there, while elsewhere two
  // spellings are two different devices.
  EXPECT_TRUE(samePort("COM3", "com3"));
#else
  EXPECT_FALSE(samePort("/dev/ttyS0", "/dev/TTYS0"));
#endif
}

TEST(CliPasswordMap, PairsCommentsAndBlankLines) {
  PasswordMap map;
  std::string problem;
  // One text mixes the accepted layouts: whole-line and trailing comments, a blank line, CRLF and
  // LF endings, leading spaces, and a tab between port and password.
  const std::string text = "# bench 2\n\n/dev/ttyUSB0 " + kPasswordA + "   # left\r\n  COM4\t" + kPasswordB +
                           "\r\n#/dev/ttyUSB9 " + kPasswordB + "\n";
  ASSERT_TRUE(map.parse(text, problem)) << problem;
  EXPECT_EQ(map.size(), 2u);
  ASSERT_NE(map.find("/dev/ttyUSB0"), nullptr);
  EXPECT_EQ(*map.find("/dev/ttyUSB0"), kPasswordA);
  ASSERT_NE(map.find("COM4"), nullptr);
  EXPECT_EQ(*map.find("COM4"), kPasswordB);
  EXPECT_EQ(map.find("/dev/ttyUSB9"), nullptr);  // commented out
  // The same map is parsed again on purpose: the two pairs from before must be gone, so a parse
  // replaces the contents rather than adding to them.
  EXPECT_TRUE(map.parse("", problem));
  EXPECT_TRUE(map.empty());
}

TEST(CliPasswordMap, AMalformedLineIsNamedAndItsPasswordNeverShown) {
  struct Case {
    std::string text;
    const char* problem;
  } cases[] = {
      {"COM3\n", "line 1: expected PORT PASSWORD"},
      {"# head\nCOM3 " + kPasswordA.substr(0, 31) + "\n", "line 2: expected PORT PASSWORD"},
      {"COM3 " + kPasswordA + " extra\n", "line 1: expected PORT PASSWORD"},
      {"\n\n\nCOM3 " + kPasswordA.substr(0, 31) + "G\n", "line 4: expected PORT PASSWORD"},
      {"COM3 " + kPasswordA + "\nCOM4 " + kPasswordB + "\nCOM3 " + kPasswordB + "\n",
       "line 3: COM3 is named again (first on line 1)"},
  };
  for (const Case& c : cases) {
    PasswordMap map;
    std::string problem;
    EXPECT_FALSE(map.parse(c.text, problem)) << c.text;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    // Only the first eight characters are searched for, so a message that quotes just part of a
    // password also fails.
    EXPECT_EQ(problem.find(kPasswordA.substr(0, 8)), std::string::npos) << problem;
    EXPECT_EQ(problem.find(kPasswordB.substr(0, 8)), std::string::npos) << problem;
    EXPECT_TRUE(map.empty());  // nothing of a refused map is kept
  }
}

TEST(CliExit, TheWorstPortDecidesTheRun) {
  // Worst first, as documented.
  const int order[] = {kExitInternal, kExitPortLost, kExitProgram, kExitInterrupted, kExitLoaderNak, kExitVersion, kExitUnlock,
                       kExitNoLoader, kExitNoApp,   kExitPort,        kExitImage,     kExitFile,    kExitUsage,
                       kExitOk};
  // Comparing neighbours is enough: if each status outranks the next, the whole order follows. The
  // bound k + 1 stops at the last pair, and worseExit is tried with its arguments both ways round
  // because ports may finish in any sequence.
  for (std::size_t k = 0; k + 1 < sizeof order / sizeof order[0]; ++k) {
    EXPECT_GT(severityOf(order[k]), severityOf(order[k + 1])) << order[k] << " before " << order[k + 1];
    EXPECT_EQ(worseExit(order[k], order[k + 1]), order[k]);
    EXPECT_EQ(worseExit(order[k + 1], order[k]), order[k]);
  }
  EXPECT_EQ(severityOf(kExitOk), 0);
  EXPECT_GT(severityOf(42), severityOf(kExitInternal));  // outside the table: never taken for better
  // The documented text spells the same ranking out in numbers, success left out, so a change to
  // the severities has to be made there as well.
  EXPECT_NE(exitSeverityText().find("1 > 13 > 8 > 11 > 7 > 12 > 6 > 5 > 4 > 3 > 9 > 10 > 2"), std::string::npos);
}

TEST(CliSummaryTable, ColumnsLineUpAndTheLastLineCounts) {
  // Each column is as wide as its longest cell plus two spaces: /dev/pts/10 has 11 characters, so
  // the result column starts after 13. Times are rounded to a tenth, 12.44 to 12.4. The exit
  // status in the last line is the one passed in.
  const std::string table = summaryTable({{"/dev/pts/3", true, "801/801", 12.44, "success"},
                                          {"/dev/pts/10", false, "0/801", 3.1, "(-3) the unlock failed"}},
                                         kExitUnlock);
  EXPECT_EQ(table,
            "port         result  lines    time    explanation\n"
            "/dev/pts/3   ok      801/801  12.4 s  success\n"
            "/dev/pts/10  failed  0/801    3.1 s   (-3) the unlock failed\n"
            "2 ports: 1 succeeded, 1 failed (exit 6)\n");
}

TEST(CliGangView, RowsShowPhaseLinesRateAndTimeLeft) {
  RowState row;
  row.port = "COM5";
  row.phase = F28UP_PHASE_UNLOCK;
  row.seconds = 65;
  // The 6 is the width of the port column, followed by two spaces, and the 80 is the width of the
  // terminal; 65 seconds print as 1:05.
  EXPECT_EQ(GangView::rowText(row, 6, 80), "COM5    unlock      1:05");
  // Between the end of one phase and the start of the next the row says waiting instead of the old
  // phase's name.
  row.phaseEnded = true;
  EXPECT_EQ(GangView::rowText(row, 6, 80), "COM5    waiting     1:05");

  row.phase = F28UP_PHASE_STREAM;
  row.phaseEnded = false;
  row.lines.calls = 120;
  row.lines.linesDone = 120;
  row.lines.linesTotal = 4001;
  // 6400 / 1024 is 6.25, shown as 6.2 KiB/s. The percentage is cut, not rounded: 120 of 4001 is
  // 2.999 %, shown as 2 %.
  row.pace.bytesPerSecond = 6400;
  row.pace.secondsLeft = 21;
  EXPECT_EQ(GangView::rowText(row, 6, 80), "COM5    stream      120/4001 lines  6.2 KiB/s  0:21 left");
  EXPECT_EQ(GangView::plainText(row), "COM5: stream 120/4001 lines, 2%");
  // With no byte rate the row falls back to lines per second.
  row.pace.bytesPerSecond = 0;
  row.pace.linesPerSecond = 190;
  EXPECT_EQ(GangView::rowText(row, 4, 80), "COM5  stream      120/4001 lines  190 lines/s  0:21 left");
  // The full row is longer than 40 characters, so it must be cut, and to one less than the
  // terminal's width.
  EXPECT_LE(GangView::rowText(row, 4, 40).size(), 39u);

  // Once finished, the row shows the result in place of the phase, though phase still says stream.
  // The outcome is printed only for a failure: it stays set to program when ok turns true below,
  // yet the text says done.
  row.finished = true;
  row.ok = false;
  row.outcome = "program";
  row.seconds = 3.25;
  EXPECT_EQ(GangView::rowText(row, 4, 80), "COM5  failed      120/4001 lines  0:03  program");
  EXPECT_EQ(GangView::plainText(row), "COM5: failed (program) after 3.2 s");
  row.ok = true;
  EXPECT_EQ(GangView::plainText(row), "COM5: done in 3.2 s");
}

// The library's events from calls on two threads reach each port's row, and nothing of
// one port's stream is counted for the other.
TEST(CliGangView, EventsOfEachThreadGoToTheirPort) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  const std::vector<std::string> ports = {"/dev/pts/7", "/dev/pts/8"};
  {
    // The last argument gives the data bytes of each line, from which the view turns confirmed
    // lines into bytes.
    GangView view(ProgressMode::Plain, out, 80, ports, {32, 32, 4});
    // The view is attached before either thread starts and detached only after both are joined, so
    // every event of the two calls falls in between.
    view.attach();
    auto call = [](const char* port, int lines) {
      f28::CallReport::Sinks legacy;
      legacy.legacy = true;
      f28::CallReport report(port, legacy);
      report.phaseBegins(f28::Phase::Unlock);
      report.phaseEnds(f28::Phase::Unlock, 0);
      for (int k = 1; k <= lines; ++k) report.streamProgress(k, 3);
    };
    std::thread a(call, ports[0].c_str(), 3);
    std::thread b(call, ports[1].c_str(), 2);
    a.join();
    b.join();
    // Ports are ended by their index in the list, whereas the events from the threads carry the
    // port's name.
    view.portEnds(0, true, "");
    view.portEnds(1, false, "program");
    view.detach();
    EXPECT_EQ(view.stats(0).linesDone, 3);
    // All three lines are confirmed: 32 + 32 + 4 = 68 bytes.
    EXPECT_EQ(view.stats(0).bytesDone, 68u);
    EXPECT_EQ(view.stats(1).linesDone, 2);
    EXPECT_EQ(view.stats(1).calls, 2);
    EXPECT_TRUE(view.stats(1).inOrder);
  }
  const std::string text = contentOf(out);
  std::fclose(out);
  for (const char* line : {"/dev/pts/7: unlock\n", "/dev/pts/7: stream 3/3 lines, 100%\n", "/dev/pts/7: done in",
                           "/dev/pts/8: unlock\n", "/dev/pts/8: stream 2/3 lines, 66%\n",
                           "/dev/pts/8: failed (program)"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
  }
  // The second port stops at 2 of 3 lines, so 3/3 under its name could only come from the first
  // port's events.
  EXPECT_EQ(text.find("/dev/pts/8: stream 3/3"), std::string::npos) << text;
}

TEST(CliHeldMessages, EachPortsLinesComeTogetherUnderItsName) {
  // CRLF becomes LF, the blank line is dropped, the space before a line end is kept, and the last
  // piece gets the newline it lacked. Empty text gives nothing, not a bare port name.
  EXPECT_EQ(HeldMessages::underPort("COM3", "open serial succeed \r\n\r\nsend passwd \r\nunlock"),
            "COM3: open serial succeed \nCOM3: send passwd \nCOM3: unlock\n");
  EXPECT_EQ(HeldMessages::underPort("COM3", ""), "");

  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    HeldMessages held({"A", "B"});
    held.hold();
    auto talk = [](std::size_t port, const char* word) {
      // The say call names no port, so the thread itself must be tied to one before its first
      // message.
      HeldMessages::bindThisThread(port);
      for (int k = 0; k < 50; ++k) f28::say("%s %d\r\n", word, k);
    };
    std::thread a(talk, 0, "alpha");
    std::thread b(talk, 1, "beta");
    a.join();
    b.join();
    // Holding starts before the threads and ends after they are joined; the text is written out
    // only then.
    held.release();
    held.write(out);
  }
  const std::string text = contentOf(out);
  std::fclose(out);
  std::string expected;
  // The output follows the order of the ports, not of time: all 50 lines of A, then all 50 of B,
  // however the threads interleaved.
  for (int k = 0; k < 50; ++k) expected += "A: alpha " + std::to_string(k) + "\n";
  for (int k = 0; k < 50; ++k) expected += "B: beta " + std::to_string(k) + "\n";
  EXPECT_EQ(text, expected);
}

TEST(CliPortEntry, ALineAndAJsonObjectOfWhatIsKnown) {
  PortEntry usb;
  usb.name = "/dev/ttyUSB0";
  usb.detail = "ftdi_sio";
  usb.vendorId = "0403";
  usb.productId = "6001";
  usb.serial = "A50285BI";
  usb.manufacturer = "FTDI";
  usb.description = "FT232R USB UART";
  usb.byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  // The name is padded to the given width plus two spaces, here 14 + 2. Parts that are unknown
  // leave no gap, and a name standing alone gets no trailing spaces.
  EXPECT_EQ(portLine(usb, 14),
            "/dev/ttyUSB0    USB 0403:6001  serial A50285BI  FTDI FT232R USB UART  ftdi_sio  "
            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
  PortEntry plain;
  plain.name = "COM1";
  plain.detail = "\\Device\\Serial0";
  EXPECT_EQ(portLine(plain, 6), "COM1    \\Device\\Serial0");
  plain.detail.clear();
  EXPECT_EQ(portLine(plain, 6), "COM1");

  EXPECT_EQ(portJson(usb),
            "{\"name\":\"/dev/ttyUSB0\",\"detail\":\"ftdi_sio\",\"vid\":\"0403\",\"pid\":\"6001\","
            "\"serial\":\"A50285BI\",\"manufacturer\":\"FTDI\",\"description\":\"FT232R USB UART\","
            "\"by_id\":\"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\"}");
  // An empty detail stays an empty string, while the other unknown fields become null.
  EXPECT_EQ(portJson(plain),
            "{\"name\":\"COM1\",\"detail\":\"\",\"vid\":null,\"pid\":null,\"serial\":null,"
            "\"manufacturer\":null,\"description\":null,\"by_id\":null}");
  EXPECT_EQ(portsJson({}), "[]");
  EXPECT_EQ(portsJson({plain, plain}).front(), '[');
}

// The vendor and product numbers are taken from the VID_ and PID_ marks, whether joined by & or +,
// and put in lower case, as 10C4 to 10c4. Each part stands by itself: a VID of two digits is left
// empty, but the PID and serial beside it are still read.
TEST(CliPortEntry, WindowsInstanceIdsGiveTheAdapter) {
  struct Case {
    const char* id;
    const char* vid;
    const char* pid;
    const char* serial;
  } cases[] = {
      {"USB\\VID_2341&PID_0043\\85734323430351E0E1A1", "2341", "0043", "85734323430351E0E1A1"},
      {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "0403", "6001", "A50285BIA"},
      {"USB\\VID_10C4&PID_EA60&MI_00\\6&2C3D1B0&0&0000", "10c4", "ea60", ""},  // made up by Windows
      {"ACPI\\PNP0501\\1", "", "", ""},
      {"USB\\VID_12&PID_0043\\X", "", "0043", "X"},  // too few digits
  };
  for (const Case& c : cases) {
    // A fresh entry for each id, so nothing found in one case can pass for a result of the next.
    PortEntry e;
    readInstanceId(c.id, e);
    EXPECT_EQ(e.vendorId, c.vid) << c.id;
    EXPECT_EQ(e.productId, c.pid) << c.id;
    EXPECT_EQ(e.serial, c.serial) << c.id;
  }
}
