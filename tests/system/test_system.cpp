// System tier: the shipped libf28upgrade.so, called the way a host program calls it,
// against f28sim on a real pseudo-terminal in real time. Each scenario takes seconds;
// the long waits (a refused unlock, a missing completion report) are tested on the
// virtual clock in the unit tier instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "f28_settings.h"
#include "f28upgrade.h"
#include "firmware_text.h"
#include "sim_process.h"

namespace {

namespace fs = std::filesystem;

const char kPassword[] = "0123456789ABCDEFFEDCBA9876543210";
constexpr int kBaud = 10;  // 115200 bit/s
constexpr int kFullRecords = 40;

// The image: 40 full lines from 0x300000, one short line of 5 words at 0x300400 and
// the password record at 0x33FFF8.
std::vector<fwtext::Word> imageWords() {
  std::vector<fwtext::Word> w;
  for (std::uint32_t k = 0; k < 16u * kFullRecords; ++k) {
    w.push_back({0x300000 + k, static_cast<std::uint16_t>(0x2800 + k * 7)});
  }
  for (std::uint32_t k = 0; k < 5; ++k) w.push_back({0x300400 + k, static_cast<std::uint16_t>(0xC0DE - k)});
  const std::uint8_t p[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                              0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  for (std::uint32_t k = 0; k < 8; ++k) {
    w.push_back({0x33FFF8 + k, static_cast<std::uint16_t>((p[2 * k] << 8) | p[2 * k + 1])});
  }
  return w;
}

struct ProgressCount {
  int calls = 0;
  int lastDone = 0;
  int lastTotal = 0;
  static void F28UP_CALL record(int done, int total, void* user) {
    auto* p = static_cast<ProgressCount*>(user);
    ++p->calls;
    p->lastDone = done;
    p->lastTotal = total;
  }
};

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTestFolder("f28sys");
    ASSERT_FALSE(dir.empty());
    plain = dir + "/image.hex";
    image = dir + "/image.img";
    ASSERT_TRUE(writeImageFiles(fwtext::writeLoaderHex(imageWords()), plain, image));
  }
  void TearDown() override {
    f28up_set_progress_callback(nullptr, nullptr);
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir, ec);
  }
  // Starts f28sim holding the password of the image; its flash is verified at exit.
  void startSim(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--quiet", "--password", kPassword, "--verify", image,
                                     "--completion-delay", "300"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    ASSERT_TRUE(sim.start(dir, args, error)) << error;
    port = sim.port();
  }
  // The frames the device received, with the program lines counted apart.
  std::vector<std::string> framesBesideLines(int& lines) const {
    std::vector<std::string> rest;
    lines = 0;
    for (const std::string& n : sim.names(true)) {
      if (n == "line" || n == "short-line") {
        ++lines;
      } else {
        rest.push_back(n);
      }
    }
    return rest;
  }
  std::string diagnostics() const { return "f28sim log:\n" + sim.logText() + "f28sim output:\n" + sim.output(); }

  std::string dir, plain, image, port;
  SimProcess sim;
};

const int kLines = kFullRecords + 2;  // the short line and the password record

TEST_F(SystemTest, EveryStepExportAgainstTheSimulator) {
  startSim({"--version", "3.1.4"});
  EXPECT_EQ(open_uart(port.c_str(), kBaud), 1);
  EXPECT_EQ(open_uart((dir + "/no-such-port").c_str(), kBaud), F28UP_ERR_OPEN);
  EXPECT_EQ(send_test_api((dir + "/no-such-port").c_str(), kBaud), F28UP_ERR_OPEN2);
  EXPECT_EQ(send_test_api(port.c_str(), kBaud), F28UP_ERR_ACK) << "the application runs: no loader";
  EXPECT_EQ(stop_sample_api(port.c_str(), kBaud), F28UP_OK);
  EXPECT_EQ(read_version_api(port.c_str(), kBaud), 314);
  EXPECT_EQ(enter_update_api(port.c_str(), kBaud), F28UP_OK);
  EXPECT_EQ(send_test_api(port.c_str(), kBaud), F28UP_OK);
  EXPECT_EQ(send_csm_api(port.c_str(), kBaud, kPassword), F28UP_OK);
  EXPECT_EQ(erase_flash_api(port.c_str(), kBaud, 15), F28UP_OK);

  EXPECT_EQ(f28up_set_image_key("short"), 0);
  EXPECT_EQ(f28up_set_image_key(f28settings::kImageKey), 1);
  ProgressCount progress;
  f28up_set_progress_callback(&ProgressCount::record, &progress);
  EXPECT_EQ(send_app_api(port.c_str(), kBaud, image.c_str()), F28UP_OK);
  EXPECT_EQ(progress.calls, kLines);
  EXPECT_EQ(progress.lastDone, kLines);
  EXPECT_EQ(progress.lastTotal, kLines);
  EXPECT_EQ(start_update_api(port.c_str(), kBaud), F28UP_OK);

  EXPECT_EQ(sim.stop(), 0) << diagnostics();
  EXPECT_NE(sim.output().find("f28sim: VERIFIED"), std::string::npos) << diagnostics();
  int lines = 0;
  std::vector<std::string> got = framesBesideLines(lines);
  // The first test frame is noise to the application; stop sampling goes out twice, then
  // once per attempt (read_version_api stops sampling first again).
  ASSERT_GE(got.size(), 4u) << diagnostics();
  EXPECT_EQ(got.front(), "noise(application)");
  EXPECT_EQ(std::vector<std::string>(got.end() - 5, got.end()),
            (std::vector<std::string>{"enter-upgrade", "test", "unlock", "erase", "start-update"}))
      << diagnostics();
  EXPECT_EQ(lines, kLines);
  EXPECT_EQ(sim.names(false).back(), "completion");
}

TEST_F(SystemTest, WholeUpgradeFromTheApplication) {
  startSim({"--exit-after-update", "--fill", "0000"});
  ProgressCount progress;
  f28up_set_progress_callback(&ProgressCount::record, &progress);
  // A short password text: the password comes from the image's password record.
  EXPECT_EQ(upgraded_online_file(port.c_str(), kBaud, "", image.c_str()), F28UP_OK);
  EXPECT_EQ(progress.lastDone, kLines);
  EXPECT_EQ(sim.waitExit(10), 0) << diagnostics();
  EXPECT_NE(sim.output().find("f28sim: VERIFIED: the flash holds all 42 data records"), std::string::npos)
      << diagnostics();
  int lines = 0;
  std::vector<std::string> want = {"noise(application)", "stop-sampling", "stop-sampling", "stop-sampling",
                                   "enter-upgrade", "test", "unlock", "erase", "start-update"};
  EXPECT_EQ(framesBesideLines(lines), want) << diagnostics();
  EXPECT_EQ(lines, kLines);
  // The password went over the wire twice (unlock, password record); the log shows neither.
  const std::string log = sim.logText();
  EXPECT_EQ(log.find("23 01 67 45"), std::string::npos) << log;
  EXPECT_EQ(log.find("01 23 45 67"), std::string::npos) << log;
}

TEST_F(SystemTest, WholeUpgradeFromTheLoaderWithTheDefaultImageFile) {
  startSim({"--start-in-loader"});
  fs::copy_file(image, dir + "/Radava-Rozar.hex");
  fs::path before = fs::current_path();
  fs::current_path(dir);
  int result = upgraded_online(port.c_str(), kBaud, kPassword);
  fs::current_path(before);
  EXPECT_EQ(result, F28UP_OK);
  EXPECT_EQ(sim.stop(), 0) << diagnostics();
  EXPECT_NE(sim.output().find("f28sim: VERIFIED"), std::string::npos) << diagnostics();
  int lines = 0;
  std::vector<std::string> want = {"test", "test", "unlock", "erase", "start-update"};
  EXPECT_EQ(framesBesideLines(lines), want) << diagnostics();
  EXPECT_EQ(lines, kLines);
}

TEST_F(SystemTest, SplitAcknowledgementsAndNoiseInFrontStillCount) {
  // Every answer comes behind three unrelated bytes; a line's acknowledgement in two
  // writes 2 ms apart, which the line's 5 ms top-up read joins. (The control commands'
  // single reads cannot join a split acknowledgement: that is shown on the virtual clock.)
  startSim({"--start-in-loader", "--split", "line", "--split-gap", "2", "--noise", "any"});
  EXPECT_EQ(upgraded_online_file(port.c_str(), kBaud, kPassword, image.c_str()), F28UP_OK);
  EXPECT_EQ(sim.stop(), 0) << diagnostics();
  EXPECT_NE(sim.output().find("f28sim: VERIFIED"), std::string::npos) << diagnostics();
  int splits = 0;
  bool noisyUnlock = false;
  for (const LoggedFrame& f : sim.frames()) {
    if (!f.in && f.name == "ack-line(1/2)") {
      ++splits;
      EXPECT_EQ(f.hex, "00 11 22 A5 5A A2");
    }
    if (!f.in && f.name == "ack-unlock") noisyUnlock = f.hex == "00 11 22 A5 5A A2 01 0F B1";
  }
  EXPECT_GE(splits, kFullRecords) << diagnostics();
  EXPECT_TRUE(noisyUnlock) << diagnostics();
}

TEST_F(SystemTest, ALineRefusedOnceIsSentAgain) {
  startSim({"--start-in-loader", "--nak", "line:3"});
  EXPECT_EQ(upgraded_online_file(port.c_str(), kBaud, kPassword, image.c_str()), F28UP_OK);
  EXPECT_EQ(sim.stop(), 0) << diagnostics();
  EXPECT_NE(sim.output().find("f28sim: VERIFIED"), std::string::npos) << diagnostics();
  std::vector<LoggedFrame> lines;
  std::vector<std::string> answers;
  for (const LoggedFrame& f : sim.frames()) {
    if (f.in && f.name == "line") lines.push_back(f);
    if (!f.in && (f.name == "ack-line" || f.name == "nak-line")) answers.push_back(f.name);
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kFullRecords + 1)) << diagnostics();
  EXPECT_EQ(lines[2].hex, lines[3].hex) << "the refused line goes out again unchanged";
  ASSERT_GE(answers.size(), 4u);
  EXPECT_EQ(answers[2], "nak-line");
  EXPECT_EQ(answers[3], "ack-line");
}

TEST_F(SystemTest, ALineNeverAnsweredLeavesTheUpdateUnstarted) {
  startSim({"--start-in-loader", "--silent", "line:3+"});
  EXPECT_EQ(upgraded_online_file(port.c_str(), kBaud, kPassword, image.c_str()), F28UP_ERR_LINE);
  EXPECT_EQ(sim.stop(), 1) << "the flash misses lines: " << diagnostics();
  EXPECT_NE(sim.output().find("f28sim: VERIFY FAILED"), std::string::npos) << diagnostics();
  int lines = 0;
  std::vector<std::string> want = {"test", "test", "unlock", "erase"};
  EXPECT_EQ(framesBesideLines(lines), want) << diagnostics();
  EXPECT_EQ(lines, 2 + 3) << "two lines confirmed, the third written three times";
}

TEST_F(SystemTest, TheLinkNamesThePseudoTerminalUntilTheSimulatorEnds) {
  std::string link = dir + "/com5";
  startSim({"--link", link, "--start-in-loader"});
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(fs::read_symlink(link).string(), port);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(send_test_api(link.c_str(), kBaud), F28UP_OK) << k;
  sim.stop();
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed at exit";
}

// f28sim on a tty it is given (here the slave of a pty the test holds), paced at
// 9600 bit/s: raw frames in, acknowledgements out, the flash dumped as binary.
TEST_F(SystemTest, AGivenTtyAtAPacedRate) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  // Keep the slave open here too, so that it stays configured between the two sides.
  int hold = open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(hold, 0);
  std::string error;
  ASSERT_TRUE(sim.start(dir, {"--quiet", "--tty", slave, "--baud", "9600", "--start-in-loader", "--dump",
                              dir + "/flash.bin"},
                        error))
      << error;
  EXPECT_EQ(sim.port(), slave);
  const unsigned char test[] = {0xA5, 0x5A, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0x0E};
  ASSERT_EQ(write(master, test, sizeof test), static_cast<ssize_t>(sizeof test));
  std::string got;
  while (got.size() < 6) {
    struct pollfd p {master, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0) << "no answer: " << diagnostics();
    char buf[16];
    ssize_t n = read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, std::string("\xA5\x5A\xA2\x0F\x0F\xBF", 6));
  EXPECT_EQ(sim.stop(), 0) << diagnostics();
  close(hold);
  close(master);
  // Bounds that hold however late the machine runs: the frame's bytes are taken one
  // byte time apart, and no byte of the answer leaves before its time on the line.
  std::vector<LoggedFrame> frames = sim.frames();
  const LoggedFrame* in = nullptr;
  const LoggedFrame* ack = nullptr;
  for (const LoggedFrame& f : frames) {
    if (f.in && f.name == "test") in = &f;
    if (!f.in && f.name == "ack-test") ack = &f;
  }
  ASSERT_TRUE(in != nullptr && ack != nullptr) << diagnostics();
  EXPECT_GE(in->lastUs - in->firstUs, 11u * 1042u) << "12 bytes at 9600 bit/s";
  EXPECT_GE(ack->lastUs, in->lastUs + 6u * 1042u) << "6 bytes at 9600 bit/s";
  EXPECT_EQ(fs::file_size(dir + "/flash.bin"), 2u * 0x40000u);
}

// The image held in memory: the bytes of the image file, handed over once. The host
// reuses its buffer from the progress callback mid-stream; the flash holds the image
// it was given (f28sim verifies every record at its exit).
TEST_F(SystemTest, WholeUpgradeFromAnImageInMemory) {
  startSim({"--exit-after-update"});
  std::ifstream in(image, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 1000u);
  struct Scribble {
    std::vector<unsigned char>* bytes;
    int lines = 0;
    static void F28UP_CALL record(int done, int, void* user) {
      auto* s = static_cast<Scribble*>(user);
      s->lines = done;
      if (done == 5) std::fill(s->bytes->begin(), s->bytes->end(), static_cast<unsigned char>(0x5A));
    }
  } scribble{&bytes};
  f28up_set_progress_callback(&Scribble::record, &scribble);
  EXPECT_EQ(f28up_upgrade_image(port.c_str(), kBaud, "", bytes.data(), bytes.size()), F28UP_OK);
  EXPECT_EQ(scribble.lines, kLines);
  EXPECT_EQ(sim.waitExit(10), 0) << diagnostics();
  EXPECT_NE(sim.output().find("f28sim: VERIFIED: the flash holds all 42 data records"), std::string::npos)
      << diagnostics();
}

// A cut or oversized image in memory is refused before the port opens: the device
// hears nothing. Then a whole one streams.
TEST_F(SystemTest, AnImageInMemoryCutOrTooLargeNeverReachesTheWire) {
  startSim({"--start-in-loader", "--start-unlocked"});
  std::ifstream in(image, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<unsigned char> oversized(bytes);
  oversized.resize(409601, 0x20);
  EXPECT_EQ(f28up_send_app_image(port.c_str(), kBaud, bytes.data(), bytes.size() - 20), F28UP_ERR_IMAGE);
  EXPECT_EQ(f28up_upgrade_image(port.c_str(), kBaud, "", bytes.data(), bytes.size() - 20), F28UP_ERR_IMAGE);
  EXPECT_EQ(f28up_send_app_image(port.c_str(), kBaud, oversized.data(), oversized.size()), F28UP_ERR_IMAGE);
  EXPECT_EQ(f28up_upgrade_image(port.c_str(), kBaud, "", nullptr, 0), F28UP_ERR_NULL);
  EXPECT_EQ(f28up_probe(port.c_str(), kBaud, 150), F28UP_OK) << "the first frame the device hears";
  sim.stop();  // its flash is not the image's: nothing was programmed
  EXPECT_EQ(sim.names(true), (std::vector<std::string>{"test"})) << diagnostics();
}

// The probe tells a host in a fraction of a second what the test command takes 5 s to
// tell of a device that runs its application.
TEST_F(SystemTest, TheProbeFindsTheDevicesState) {
  startSim({});
  const auto timed = [](auto call, double& seconds) {
    const auto t0 = std::chrono::steady_clock::now();
    const int r = call();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
  };
  double seconds = 0;
  EXPECT_EQ(timed([&] { return f28up_probe(port.c_str(), kBaud, 150); }, seconds), F28UP_ERR_ACK);
  EXPECT_LT(seconds, 2.0) << "the wait asked for, not the test's 5 s";
  EXPECT_EQ(enter_update_api(port.c_str(), kBaud), F28UP_OK);
  EXPECT_EQ(timed([&] { return f28up_probe(port.c_str(), kBaud, 150); }, seconds), F28UP_OK);
  EXPECT_EQ(f28up_last_port_lost(), 0);
  EXPECT_EQ(f28up_probe((dir + "/no-such-port").c_str(), kBaud, 150), F28UP_ERR_OPEN2);
  sim.stop();
  EXPECT_EQ(sim.names(true), (std::vector<std::string>{"noise(application)", "enter-upgrade", "test"}))
      << diagnostics();
}

}  // namespace

namespace {

// What a session's handlers received.
struct SessionLog {
  std::string messages;
  std::vector<f28up_session_event> events;
  static void F28UP_CALL message(const char* text, size_t len, void* user) {
    static_cast<SessionLog*>(user)->messages.append(text, len);
  }
  static void F28UP_CALL event(const f28up_session_event* e, void* user) {
    static_cast<SessionLog*>(user)->events.push_back(*e);
  }
  std::vector<std::pair<int, int>> resends() const {
    std::vector<std::pair<int, int>> seen;
    for (const f28up_session_event& e : events) {
      if (e.step == F28UP_STEP_RESEND) seen.emplace_back(e.line, e.attempt);
    }
    return seen;
  }
};

// A session whose handlers log into log; freed at the end of the scope.
struct Session {
  Session(const std::string& port, SessionLog& log) : s(f28up_session_new(port.c_str(), kBaud)) {
    f28up_session_set_message_handler(s, &SessionLog::message, &log);
    f28up_session_set_event_handler(s, &SessionLog::event, &log);
  }
  ~Session() { f28up_session_free(s); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  f28up_session_info info() const {
    f28up_session_info i{};
    f28up_session_get_info(s, &i);
    return i;
  }
  f28up_session* s;
};

}  // namespace

// A device's steps through the session API, on one open port of the shipped library.
TEST_F(SystemTest, SessionStepsOnOneOpenPort) {
  startSim({"--version", "3.1.4"});
  SessionLog log;
  Session session(port, log);
  ASSERT_NE(session.s, nullptr);
  ASSERT_EQ(f28up_session_open(session.s), F28UP_RESULT_OK) << log.messages;
  EXPECT_EQ(f28up_session_probe(session.s, 150), F28UP_RESULT_ACK) << "the application runs";
  int digits[3] = {0, 0, 0};
  EXPECT_EQ(f28up_session_read_version(session.s, digits), F28UP_RESULT_OK);
  EXPECT_EQ(digits[0] * 100 + digits[1] * 10 + digits[2], 314);
  EXPECT_EQ(f28up_session_wake(session.s), F28UP_RESULT_OK) << log.messages;
  EXPECT_EQ(f28up_session_test(session.s), F28UP_RESULT_OK);
  EXPECT_EQ(f28up_session_load_image_file(session.s, image.c_str()), F28UP_RESULT_OK);
  EXPECT_EQ(f28up_session_unlock(session.s, nullptr), F28UP_RESULT_OK);
  EXPECT_EQ(f28up_session_erase(session.s, 15), F28UP_RESULT_OK);
  EXPECT_EQ(f28up_session_stream(session.s), F28UP_RESULT_OK) << log.messages;
  EXPECT_EQ(session.info().lines_done, kLines);
  EXPECT_EQ(f28up_session_start(session.s), F28UP_RESULT_OK) << log.messages;
  f28up_session_close(session.s);
  EXPECT_EQ(sim.stop(), 0) << diagnostics();
  EXPECT_NE(sim.output().find("f28sim: VERIFIED"), std::string::npos) << diagnostics();
  int lines = 0;
  std::vector<std::string> got = framesBesideLines(lines);
  ASSERT_GE(got.size(), 5u) << diagnostics();
  EXPECT_EQ(got.front(), "noise(application)");
  // The stream's check before the start: one test frame after the last line.
  EXPECT_EQ(std::vector<std::string>(got.end() - 6, got.end()),
            (std::vector<std::string>{"enter-upgrade", "test", "unlock", "erase", "test", "start-update"}))
      << diagnostics();
  EXPECT_EQ(lines, kLines);
}

// The whole upgrade of a session, with a line refused once: the resend is an event.
TEST_F(SystemTest, SessionUpgradeReportsEachResend) {
  startSim({"--nak", "line:3"});
  SessionLog log;
  Session session(port, log);
  EXPECT_EQ(f28up_session_upgrade_file(session.s, nullptr, image.c_str()), F28UP_RESULT_OK) << log.messages;
  EXPECT_EQ(log.resends(), (std::vector<std::pair<int, int>>{{3, 2}}));
  const f28up_session_info info = session.info();
  EXPECT_EQ(info.resends, 1);
  EXPECT_EQ(info.lines_done, kLines);
  EXPECT_EQ(info.phase, F28UP_PHASE_COMPLETION);
  EXPECT_EQ(f28up_session_is_open(session.s), 0);
  EXPECT_EQ(sim.stop(), 0) << diagnostics();
  EXPECT_NE(sim.output().find("f28sim: VERIFIED"), std::string::npos) << diagnostics();
  int lines = 0;
  // A test frame after the resent line, and the check's after the last one.
  EXPECT_EQ(framesBesideLines(lines),
            (std::vector<std::string>{"noise(application)", "stop-sampling", "stop-sampling", "stop-sampling",
                                      "enter-upgrade", "test", "unlock", "erase", "test", "test", "start-update"}))
      << diagnostics();
  EXPECT_EQ(lines, kLines + 1);
}
