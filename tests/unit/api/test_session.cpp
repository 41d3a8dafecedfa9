// The session API against the device model on the virtual clock: one open port for a
// device's steps and its whole upgrade, the session's own messages, events, stop flag
// and results, and the wake that takes the application's replies as they arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "f28_settings.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "image_cases.h"
#include "model_peer.h"
#include "scripted_wire.h"
#include "stream_support.h"
#include "upgrade_fixture.h"

namespace {

using scripted::hex;
using scripted::Wire;
using sim::LogEntry;

// What a session's handlers received.
struct Handlers {
  std::string messages;
  std::vector<f28up_session_event> events;
  std::vector<std::string> ports;
  std::function<void(const f28up_session_event&)> action;

  static void F28UP_CALL message(const char* text, size_t len, void* user) {
    static_cast<Handlers*>(user)->messages.append(text, len);
  }
  static void F28UP_CALL event(const f28up_session_event* e, void* user) {
    auto* h = static_cast<Handlers*>(user);
    h->events.push_back(*e);
    h->ports.emplace_back(e->port);
    if (h->action) h->action(*e);
  }
  // "phase begins" / "phase ends result" of every event but progress and resends.
  std::vector<std::string> phases() const {
    std::vector<std::string> seen;
    for (const f28up_session_event& e : events) {
      if (e.step == F28UP_STEP_BEGINS) seen.push_back(std::to_string(e.phase) + " begins");
      if (e.step == F28UP_STEP_ENDS) seen.push_back(std::to_string(e.phase) + " ends " + std::to_string(e.result));
    }
    return seen;
  }
  // (line, attempt) of each resend.
  std::vector<std::pair<int, int>> resends() const {
    std::vector<std::pair<int, int>> seen;
    for (const f28up_session_event& e : events) {
      if (e.step == F28UP_STEP_RESEND) seen.emplace_back(e.line, e.attempt);
    }
    return seen;
  }
  int progress() const {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [](const f28up_session_event& e) { return e.step == F28UP_STEP_PROGRESS; }));
  }
};

std::vector<unsigned char> enciphered(const std::string& text) {
  std::vector<unsigned char> bytes(text.begin(), text.end());
  imageCrypt(bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

f28up_session_info infoOf(const f28up_session* s) {
  f28up_session_info info{};
  EXPECT_EQ(f28up_session_get_info(s, &info), F28UP_RESULT_OK);
  return info;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image = enciphered(imagecases::kImage);
    records = streamtest::intelHexRecords(imagecases::kImage);
  }
  void TearDown() override {
    f28up_session_free(session);
    Wire::instance().setPeer(nullptr);
  }
  // A fresh wire and device, and a new session on COM3 with the handlers given.
  void start(sim::Config c, bool withMessages = true) {
    Wire::instance().reset();
    for (int k = 0; k < 16; ++k) c.password[k] = imagecases::kPassword[k];
    c.fill = 0x1234;
    peer = std::make_unique<ModelPeer>(c);
    Wire::instance().setPeer(peer.get());
    f28up_session_free(session);
    session = f28up_session_new("COM3", 10);
    ASSERT_NE(session, nullptr);
    handlers = Handlers{};
    if (withMessages) f28up_session_set_message_handler(session, &Handlers::message, &handlers);
    f28up_session_set_event_handler(session, &Handlers::event, &handlers);
  }
  static sim::Config loader() {
    sim::Config c;
    c.startInLoader = true;
    return c;
  }
  void expectImageInFlash() const {
    for (const auto& [address, data] : records) {
      for (std::size_t k = 0; k < data.size() / 2; ++k) {
        const std::uint32_t word = address + static_cast<std::uint32_t>(k);
        EXPECT_EQ(peer->flash().read(word), data[2 * k] << 8 | data[2 * k + 1]) << std::hex << word;
      }
    }
  }
  // The time of the first write of a frame the device logged under this name.
  std::uint64_t firstWriteOf(const std::string& name) const {
    for (const LogEntry& e : peer->log()) {
      if (e.dir == LogEntry::Dir::In && e.name == name) return e.firstUs;
    }
    ADD_FAILURE() << "no " << name << " frame";
    return 0;
  }

  f28up_session* session = nullptr;
  std::unique_ptr<ModelPeer> peer;
  Handlers handlers;
  std::vector<unsigned char> image;
  streamtest::Records records;
  CapturedOutput out;
};

TEST(SessionResults, OneNameAndOneTextPerValue) {
  const struct {
    int value;
    const char* name;
  } values[] = {
      {F28UP_RESULT_OK, "F28UP_RESULT_OK"}, {F28UP_RESULT_STOP_SAMPLING, "F28UP_RESULT_STOP_SAMPLING"},
      {F28UP_RESULT_ENTER_UPGRADE, "F28UP_RESULT_ENTER_UPGRADE"}, {F28UP_RESULT_UNLOCK, "F28UP_RESULT_UNLOCK"},
      {F28UP_RESULT_LINE, "F28UP_RESULT_LINE"}, {F28UP_RESULT_IMAGE, "F28UP_RESULT_IMAGE"},
      {F28UP_RESULT_NULL, "F28UP_RESULT_NULL"}, {F28UP_RESULT_OPEN, "F28UP_RESULT_OPEN"},
      {F28UP_RESULT_ACK, "F28UP_RESULT_ACK"}, {F28UP_RESULT_VERSION, "F28UP_RESULT_VERSION"},
      {F28UP_RESULT_PASSWORD_LEN, "F28UP_RESULT_PASSWORD_LEN"}, {F28UP_RESULT_BAUD, "F28UP_RESULT_BAUD"},
      {F28UP_RESULT_IN_CALLBACK, "F28UP_RESULT_IN_CALLBACK"}, {F28UP_RESULT_STOPPED, "F28UP_RESULT_STOPPED"},
      {F28UP_RESULT_NO_DATA, "F28UP_RESULT_NO_DATA"}, {F28UP_RESULT_NOT_OPEN, "F28UP_RESULT_NOT_OPEN"},
      {F28UP_RESULT_PORT_LOST, "F28UP_RESULT_PORT_LOST"}, {F28UP_RESULT_NO_IMAGE, "F28UP_RESULT_NO_IMAGE"},
  };
  std::vector<std::string> texts;
  for (const auto& v : values) {
    EXPECT_STREQ(f28up_result_name(v.value), v.name);
    ASSERT_NE(f28up_result_text(v.value), nullptr);
    EXPECT_GT(std::string(f28up_result_text(v.value)).size(), 5u) << v.name;
    texts.emplace_back(f28up_result_text(v.value));
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end()) << "a text for each value";
  for (int unknown : {-4, -7, -19, 1, 12345}) {
    EXPECT_STREQ(f28up_result_name(unknown), "F28UP_RESULT_UNKNOWN");
    EXPECT_STREQ(f28up_result_text(unknown), "unknown result");
  }
}

TEST(SessionNulls, ANullSessionIsRefusedEverywhere) {
  Wire::instance().reset();
  EXPECT_EQ(f28up_session_new(nullptr, 10), nullptr);
  f28up_session_info info{};
  int digits[3];
  const unsigned char byte = 0;
  const std::vector<int> results = {
      f28up_session_open(nullptr), f28up_session_load_image(nullptr, &byte, 1),
      f28up_session_load_image_file(nullptr, "x"), f28up_session_probe(nullptr, 150),
      f28up_session_wake(nullptr), f28up_session_read_version(nullptr, digits), f28up_session_test(nullptr),
      f28up_session_unlock(nullptr, nullptr), f28up_session_erase(nullptr, 15), f28up_session_stream(nullptr),
      f28up_session_start(nullptr), f28up_session_upgrade(nullptr, nullptr, &byte, 1),
      f28up_session_upgrade_file(nullptr, nullptr, "x"), f28up_session_get_info(nullptr, &info)};
  for (int r : results) EXPECT_EQ(r, F28UP_RESULT_NULL);
  EXPECT_EQ(f28up_session_is_open(nullptr), 0);
  f28up_session_close(nullptr);
  f28up_session_free(nullptr);
  f28up_session_request_stop(nullptr);
  f28up_session_clear_stop(nullptr);
  f28up_session_set_message_handler(nullptr, nullptr, nullptr);
  f28up_session_set_event_handler(nullptr, nullptr, nullptr);
  f28up_session_set_check_before_start(nullptr, 0);
  f28up_session* s = f28up_session_new("COM3", 10);
  EXPECT_EQ(f28up_session_get_info(s, nullptr), F28UP_RESULT_NULL);
  EXPECT_EQ(f28up_session_load_image(s, nullptr, 10), F28UP_RESULT_NULL);
  EXPECT_EQ(f28up_session_load_image_file(s, nullptr), F28UP_RESULT_NULL);
  f28up_session_free(s);
  EXPECT_EQ(Wire::instance().openCount(), 0);
}

// A device's steps, one after the other, on the one port the session opened.
TEST_F(SessionTest, TheStepsRunOnOneOpenPort) {
  start(sim::Config());  // the application runs
  ASSERT_EQ(f28up_session_load_image(session, image.data(), image.size()), F28UP_RESULT_OK);
  EXPECT_EQ(f28up_session_probe(session, 150), F28UP_RESULT_NOT_OPEN) << "not open yet";
  EXPECT_TRUE(Wire::instance().writes().empty());
  ASSERT_EQ(f28up_session_open(session), F28UP_RESULT_OK);
  EXPECT_EQ(f28up_session_open(session), F28UP_RESULT_OK) << "open already";
  EXPECT_EQ(f28up_session_is_open(session), 1);
  int digits[3] = {-1, -1, -1};
  EXPECT_EQ(f28up_session_read_version(session, digits), F28UP_RESULT_OK);
  EXPECT_EQ(digits[0] * 100 + digits[1] * 10 + digits[2], 100);
  EXPECT_EQ(infoOf(session).has_version, 1);
  EXPECT_EQ(f28up_session_probe(session, 150), F28UP_RESULT_ACK) << "the application runs";
  EXPECT_EQ(f28up_session_wake(session), F28UP_RESULT_OK);
  EXPECT_EQ(f28up_session_test(session), F28UP_RESULT_OK);
  EXPECT_EQ(f28up_session_unlock(session, nullptr), F28UP_RESULT_OK) << "the image's password";
  EXPECT_EQ(f28up_session_erase(session, 15), F28UP_RESULT_OK);
  EXPECT_EQ(f28up_session_stream(session), F28UP_RESULT_OK);
  f28up_session_info info = infoOf(session);
  EXPECT_EQ(info.lines_done, imagecases::kImageRecords);
  EXPECT_EQ(info.lines_total, imagecases::kImageRecords);
  EXPECT_EQ(info.phase, F28UP_PHASE_STREAM);
  EXPECT_EQ(info.has_ack, 1);
  EXPECT_EQ(info.has_version, 0) << "the last call's";
  EXPECT_GT(info.bytes_heard, 0);
  EXPECT_EQ(f28up_session_start(session), F28UP_RESULT_OK);
  info = infoOf(session);
  EXPECT_EQ(info.phase, F28UP_PHASE_COMPLETION);
  EXPECT_EQ(info.ack_command, 0x0A);
  EXPECT_EQ(info.ack_status, 0x0F);
  EXPECT_EQ(info.lines_total, 0) << "no stream in this call";
  expectImageInFlash();
  EXPECT_EQ(peer->device().updatesEnded(), 1u);

  EXPECT_EQ(Wire::instance().openCount(), 1);
  EXPECT_TRUE(Wire::instance().isOpen("COM3"));
  f28up_session_close(session);
  EXPECT_FALSE(Wire::instance().isOpen("COM3"));
  EXPECT_EQ(f28up_session_is_open(session), 0);
  const std::size_t writes = Wire::instance().writes().size();
  EXPECT_EQ(f28up_session_test(session), F28UP_RESULT_NOT_OPEN);
  EXPECT_EQ(Wire::instance().writes().size(), writes);
  EXPECT_TRUE(out.text().empty()) << "every message went to the session's handler";
  for (const std::string& port : handlers.ports) EXPECT_EQ(port, "COM3");
}

// What a session prints is what the legacy exports print, byte for byte: to its handler,
// or without one where the legacy exports print (here the captured output).
TEST_F(SessionTest, MessagesAreTheLegacyExportsBytes) {
  sim::Config unlocked = loader();
  unlocked.startUnlocked = true;
  start(unlocked);
  ASSERT_EQ(send_test_api("COM3", 10), F28UP_OK);
  ASSERT_EQ(erase_flash_api("COM3", 10, 3), F28UP_OK);
  const std::string legacy = out.text();
  const std::string openText = legacy.substr(0, legacy.find("send test cmd"));
  ASSERT_FALSE(openText.empty());
  for (bool withHandler : {true, false}) {
    SCOPED_TRACE(withHandler ? "to the handler" : "no handler");
    start(unlocked, withHandler);
    out.clear();
    ASSERT_EQ(f28up_session_open(session), F28UP_RESULT_OK);
    ASSERT_EQ(f28up_session_test(session), F28UP_RESULT_OK);
    ASSERT_EQ(f28up_session_erase(session, 3), F28UP_RESULT_OK);
    const std::string& seen = withHandler ? handlers.messages : out.text();
    // The legacy calls print the open's lines before each step; the session once.
    std::string expected = legacy;
    const std::size_t second = expected.find(openText, openText.size());
    ASSERT_NE(second, std::string::npos);
    expected.erase(second, openText.size());
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE((withHandler ? out.text() : handlers.messages).empty());
  }
}

// The whole upgrade of a running device: the application's replies are taken as they
// arrive, on one open, and the events say what happened.
TEST_F(SessionTest, AWholeUpgradeOfARunningDevice) {
  start(sim::Config());
  ASSERT_EQ(f28up_session_upgrade(session, nullptr, image.data(), image.size()), F28UP_RESULT_OK) << handlers.messages;
  expectImageInFlash();
  EXPECT_EQ(peer->device().updatesEnded(), 1u);
  EXPECT_EQ(Wire::instance().openCount(), 1);
  EXPECT_FALSE(Wire::instance().isOpen("COM3")) << "opened for the call, closed again";
  EXPECT_EQ(f28up_session_is_open(session), 0);

  std::vector<std::string> in;
  for (const std::string& n : peer->names(LogEntry::Dir::In)) {
    if (n != "line" && n != "short-line") in.push_back(n);
  }
  // The application takes the probe's test frame for noise.
  // The check before the start: a test frame after the last line.
  EXPECT_EQ(in, (std::vector<std::string>{"noise(application)", "stop-sampling", "stop-sampling", "stop-sampling", "enter-upgrade",
                                          "test", "unlock", "erase", "test", "start-update"}));
  // The device answers at once: each of the application's replies ends its wait.
  const std::uint64_t enterAt = firstWriteOf("enter-upgrade");
  EXPECT_LT(enterAt - firstWriteOf("stop-sampling"), 300000u) << "the stop's reply came at once";
  std::uint64_t secondTest = 0;
  bool entered = false;
  for (const LogEntry& e : peer->log()) {
    if (e.dir != LogEntry::Dir::In) continue;
    entered = entered || e.name == "enter-upgrade";
    if (entered && e.name == "test") {
      secondTest = e.firstUs;
      break;
    }
  }
  ASSERT_GE(secondTest, enterAt) << peer->logText();
  EXPECT_LT(secondTest - enterAt, 100000u) << "the enter's reply came at once";
  EXPECT_LT(firstWriteOf("short-line"), 1000000u) << "the first line within a second";

  EXPECT_EQ(handlers.phases(),
            (std::vector<std::string>{"1 begins", "1 ends -10", "2 begins", "2 ends 0", "2 begins", "2 ends 0",
                                      "1 begins", "1 ends 0", "3 begins", "3 ends 0", "4 begins", "4 ends 0",
                                      "5 begins", "5 ends 0", "6 begins", "6 ends 0", "7 begins", "7 ends 0"}));
  EXPECT_EQ(handlers.progress(), imagecases::kImageRecords);
  const f28up_session_info info = infoOf(session);
  EXPECT_EQ(info.result, F28UP_RESULT_OK);
  EXPECT_EQ(info.phase, F28UP_PHASE_COMPLETION);
  EXPECT_EQ(info.lines_done, imagecases::kImageRecords);
  EXPECT_EQ(info.resends, 0);
  EXPECT_EQ(info.port_lost, 0);
}

// A loader that answers the short probe too late: the wake is not confirmed either (a
// loader ignores the application's frames), so the one-shot export's full test finds it.
TEST_F(SessionTest, ALoaderSlowerThanTheProbeIsFoundByTheFullTest) {
  sim::Config slow = loader();
  slow.faults.push_back(sim::FaultRule{sim::Fault::Late, {sim::Kind::Test, 1, false}, 300000});
  start(slow);
  ASSERT_EQ(f28up_session_upgrade(session, nullptr, image.data(), image.size()), F28UP_RESULT_OK) << handlers.messages;
  expectImageInFlash();
  EXPECT_EQ(Wire::instance().openCount(), 1);
}

// An application that never confirms the stop: the upgrade ends with the stop's
// result after the one-shot export's own test and wake.
TEST_F(SessionTest, AnApplicationThatNeverStops) {
  sim::Config deaf;
  deaf.faults.push_back(sim::FaultRule{sim::Fault::Silent, {sim::Kind::Stop, 0, false}, 0});
  start(deaf);
  EXPECT_EQ(f28up_session_upgrade(session, nullptr, image.data(), image.size()), F28UP_RESULT_STOP_SAMPLING);
  EXPECT_EQ(infoOf(session).result, F28UP_RESULT_STOP_SAMPLING);
  EXPECT_EQ(peer->device().framesSeen(sim::Kind::Erase), 0u);
}

// Each resend is an event with its line and attempt; the info counts the lines resent.
TEST_F(SessionTest, EachResendIsAnEvent) {
  const struct {
    const char* name;
    std::vector<unsigned> silentLineFrames;  // the Nth line frames the loader loses
    std::vector<std::pair<int, int>> resends;
    int linesResent;
  } cases[] = {
      {"none", {}, {}, 0},
      {"line 2 once", {2}, {{2, 2}}, 1},
      {"line 2 twice", {2, 3}, {{2, 2}, {2, 3}}, 1},
      {"lines 1 and 3", {1, 4}, {{1, 2}, {3, 2}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Config device = loader();
    device.startUnlocked = true;
    for (unsigned nth : c.silentLineFrames) {
      device.faults.push_back(sim::FaultRule{sim::Fault::Silent, {sim::Kind::Line, nth, false}, 0});
    }
    start(device);
    ASSERT_EQ(f28up_session_load_image(session, image.data(), image.size()), F28UP_RESULT_OK);
    ASSERT_EQ(f28up_session_open(session), F28UP_RESULT_OK);
    ASSERT_EQ(f28up_session_stream(session), F28UP_RESULT_OK) << handlers.messages;
    EXPECT_EQ(handlers.resends(), c.resends);
    EXPECT_EQ(infoOf(session).resends, c.linesResent);
    for (const f28up_session_event& e : handlers.events) {
      if (e.step != F28UP_STEP_RESEND) continue;
      EXPECT_EQ(e.phase, F28UP_PHASE_STREAM);
      EXPECT_EQ(e.lines_done, e.line - 1);
      EXPECT_EQ(e.lines_total, imagecases::kImageRecords);
    }
  }
}

// A stop from any thread ends the running call at its next safe point, and stays until
// it is cleared; the legacy stop request stops a session's call too.
TEST_F(SessionTest, AStopEndsTheCallAndStays) {
  sim::Config device = loader();
  device.startUnlocked = true;
  start(device);
  ASSERT_EQ(f28up_session_load_image(session, image.data(), image.size()), F28UP_RESULT_OK);
  ASSERT_EQ(f28up_session_open(session), F28UP_RESULT_OK);
  handlers.action = [this](const f28up_session_event& e) {
    if (e.step == F28UP_STEP_PROGRESS && e.lines_done == 1) f28up_session_request_stop(session);
  };
  EXPECT_EQ(f28up_session_stream(session), F28UP_RESULT_STOPPED);
  EXPECT_EQ(peer->device().framesSeen(sim::Kind::Line), 1u) << "no line after the stop";
  handlers.action = nullptr;
  const std::size_t writes = Wire::instance().writes().size();
  EXPECT_EQ(f28up_session_test(session), F28UP_RESULT_STOPPED) << "the stop stays";
  EXPECT_EQ(f28up_session_upgrade(session, nullptr, nullptr, 0), F28UP_RESULT_STOPPED);
  EXPECT_EQ(Wire::instance().writes().size(), writes);
  EXPECT_EQ(infoOf(session).result, F28UP_RESULT_STOPPED);
  EXPECT_EQ(f28up_session_load_image(session, image.data(), image.size()), F28UP_RESULT_OK) << "no device touched";
  f28up_session_clear_stop(session);
  EXPECT_EQ(f28up_session_test(session), F28UP_RESULT_OK);

  handlers.action = [](const f28up_session_event& e) {
    if (e.phase == F28UP_PHASE_TEST && e.step == F28UP_STEP_BEGINS) f28up_request_stop();
  };
  EXPECT_EQ(f28up_session_test(session), F28UP_RESULT_STOPPED) << "the process-wide request";
  handlers.action = nullptr;
  EXPECT_EQ(f28up_session_test(session), F28UP_RESULT_OK) << "only the running call";
}

// From inside its own handlers a session refuses its calls and keeps its port.
TEST_F(SessionTest, CallsFromInsideAHandler) {
  start(loader());
  ASSERT_EQ(f28up_session_open(session), F28UP_RESULT_OK);
  std::vector<int> inside;
  handlers.action = [&](const f28up_session_event& e) {
    if (e.step != F28UP_STEP_BEGINS) return;
    inside.push_back(f28up_session_probe(session, 150));
    inside.push_back(f28up_session_load_image(session, image.data(), image.size()));
    inside.push_back(f28up_session_open(session));
    f28up_session_close(session);
    f28up_session_free(session);
  };
  EXPECT_EQ(f28up_session_test(session), F28UP_RESULT_OK);
  EXPECT_EQ(inside, (std::vector<int>{F28UP_RESULT_IN_CALLBACK, F28UP_RESULT_IN_CALLBACK, F28UP_RESULT_IN_CALLBACK}));
  EXPECT_EQ(f28up_session_is_open(session), 1);
  handlers.action = nullptr;
  EXPECT_EQ(f28up_session_probe(session, 150), F28UP_RESULT_OK) << "after the handler, calls run";
}

// A port that goes away ends the call with its own result, said once in the events;
// the session's later calls on it say so too.
TEST_F(SessionTest, APortLostMidStream) {
  sim::Config device = loader();
  device.startUnlocked = true;
  start(device);
  ASSERT_EQ(f28up_session_load_image(session, image.data(), image.size()), F28UP_RESULT_OK);
  ASSERT_EQ(f28up_session_open(session), F28UP_RESULT_OK);
  handlers.action = [](const f28up_session_event& e) {
    if (e.step == F28UP_STEP_PROGRESS && e.lines_done == 1) Wire::instance().removePort("COM3");
  };
  EXPECT_EQ(f28up_session_stream(session), F28UP_RESULT_PORT_LOST);
  f28up_session_info info = infoOf(session);
  EXPECT_EQ(info.port_lost, 1);
  EXPECT_EQ(info.phase, F28UP_PHASE_STREAM);
  EXPECT_EQ(handlers.phases().back(), std::to_string(F28UP_PHASE_PORT_LOST) + " ends " +
                                          std::to_string(F28UP_RESULT_PORT_LOST));
  EXPECT_EQ(f28up_session_test(session), F28UP_RESULT_PORT_LOST);
  const auto phases = handlers.phases();
  EXPECT_EQ(std::count(phases.begin(), phases.end(),
                       std::to_string(F28UP_PHASE_PORT_LOST) + " ends " + std::to_string(F28UP_RESULT_PORT_LOST)),
            1);
  EXPECT_EQ(handlers.messages.find("serial port lost"), handlers.messages.rfind("serial port lost"));
}

TEST_F(SessionTest, APortThatDoesNotOpen) {
  start(loader());
  f28up_session* other = f28up_session_new("COM7", 10);
  EXPECT_EQ(f28up_session_open(other), F28UP_RESULT_OPEN);
  f28up_session_info info = infoOf(other);
  EXPECT_EQ(info.result, F28UP_RESULT_OPEN);
  EXPECT_EQ(info.open_error, Wire::kNoSuchPort);
  EXPECT_GT(std::string(info.open_error_text).size(), 0u);
  EXPECT_EQ(f28up_session_upgrade(other, nullptr, image.data(), image.size()), F28UP_RESULT_OPEN);
  EXPECT_EQ(f28up_session_is_open(other), 0);
  f28up_session_free(other);
  ASSERT_EQ(f28up_session_open(session), F28UP_RESULT_OK);
  EXPECT_EQ(infoOf(session).open_error, 0);
}

// An image is judged as the one-shot upgrade judges it; a refused one leaves the session
// without an image, and the steps that need one say so.
TEST_F(SessionTest, ImagesAreJudgedAsTheOneShotUpgradeJudgesThem) {
  start(loader());
  for (const imagecases::Case& c : imagecases::cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(f28up_session_load_image(session, image.data(), image.size()), F28UP_RESULT_OK);
    handlers.messages.clear();
    std::vector<unsigned char> bytes = enciphered(c.text);
    bytes.reserve(1);  // an empty image is not a null pointer
    const int expected = c.upgrade.result == F28UP_ERR_NO_DATA ? F28UP_RESULT_NO_DATA : c.upgrade.result;
    EXPECT_EQ(f28up_session_load_image(session, bytes.data(), bytes.size()), expected);
    EXPECT_EQ(handlers.messages, c.upgrade.refusal);
    if (expected != F28UP_RESULT_OK) {
      ASSERT_EQ(f28up_session_open(session), F28UP_RESULT_OK);
      EXPECT_EQ(f28up_session_stream(session), F28UP_RESULT_NO_IMAGE);
      EXPECT_EQ(f28up_session_unlock(session, ""), F28UP_RESULT_NO_IMAGE);
      f28up_session_close(session);
    }
  }
  EXPECT_TRUE(Wire::instance().writes().empty());
  const int opens = Wire::instance().openCount();

  streamtest::TempFolder folder;
  const std::string path = folder.image("image.hex", imagecases::kImage);
  handlers.messages.clear();
  EXPECT_EQ(f28up_session_load_image_file(session, path.c_str()), F28UP_RESULT_OK);
  EXPECT_EQ(handlers.messages, "\nFile open = " + path + "\nencode ...\r\nencode success \r\n");
  handlers.messages.clear();
  EXPECT_EQ(f28up_session_load_image_file(session, (path + ".missing").c_str()), F28UP_RESULT_IMAGE);
  EXPECT_EQ(handlers.messages, "image file open fail \r\n");
  handlers.messages.clear();
  EXPECT_EQ(f28up_session_load_image_file(session, folder.folder("sub").c_str()), F28UP_RESULT_IMAGE);
  EXPECT_EQ(handlers.messages, "image path is not a file \r\n");
  EXPECT_EQ(f28up_session_upgrade(session, nullptr, nullptr, 0), F28UP_RESULT_NO_IMAGE);
  EXPECT_EQ(Wire::instance().openCount(), opens);
}

// What the one-shot upgrade refuses before the port, the session's upgrade refuses
// too, before it loads or opens anything.
TEST_F(SessionTest, TheUpgradeRefusesBeforeThePort) {
  start(loader());
  EXPECT_EQ(f28up_session_upgrade(session, "0123", image.data(), image.size()), F28UP_RESULT_OK)
      << "a short text takes the image's password";
  start(loader());
  EXPECT_EQ(f28up_session_upgrade(session, "0123456789ABCDEF0123", image.data(), image.size()),
            F28UP_RESULT_PASSWORD_LEN);
  EXPECT_EQ(handlers.messages, "passwd len error\r\nsend CSM fail \r\n");
  f28up_session* slow = f28up_session_new("COM3", 1);
  EXPECT_EQ(f28up_session_upgrade(slow, nullptr, image.data(), image.size()), F28UP_RESULT_BAUD);
  EXPECT_EQ(f28up_session_upgrade(session, nullptr, nullptr, 0), F28UP_RESULT_NO_IMAGE);
  f28up_session_free(slow);
  EXPECT_EQ(Wire::instance().openCount(), 0);
}

}  // namespace

namespace {

// The stream's check before the start is on for a session: a test frame after the last
// line, and a loader that answers more often than asked has its flash erased and
// streamed again, a test after every line. Off, the stream sends what the legacy exports
// send.
TEST_F(SessionTest, TheCheckBeforeTheStartIsOnByDefault) {
  const struct {
    const char* name;
    bool off;
    bool doubledAnswer;
    std::vector<std::string> frames;  // after the lines' erase, beside the lines
    bool restreamed;
  } cases[] = {
      {"on", false, false, {"erase", "test"}, false},
      {"off", true, false, {"erase"}, false},
      {"on, a doubled answer", false, true, {"erase", "test", "test", "erase", "test", "test", "test"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Config device = loader();
    device.startUnlocked = true;
    if (c.doubledAnswer) device.faults.push_back(sim::FaultRule{sim::Fault::Duplicate, {sim::Kind::Line, 2, false}, 0});
    start(device);
    if (c.off) f28up_session_set_check_before_start(session, 0);
    ASSERT_EQ(f28up_session_load_image(session, image.data(), image.size()), F28UP_RESULT_OK);
    ASSERT_EQ(f28up_session_open(session), F28UP_RESULT_OK);
    ASSERT_EQ(f28up_session_erase(session, 15), F28UP_RESULT_OK);
    EXPECT_EQ(f28up_session_stream(session), F28UP_RESULT_OK) << handlers.messages;
    std::vector<std::string> frames;
    for (const std::string& n : peer->names(LogEntry::Dir::In)) {
      if (n != "line" && n != "short-line") frames.push_back(n);
    }
    EXPECT_EQ(frames, c.frames);
    const auto phases = handlers.phases();
    EXPECT_EQ(std::count(phases.begin(), phases.end(), std::to_string(F28UP_PHASE_RESTREAM) + " begins"),
              c.restreamed ? 1 : 0);
    expectImageInFlash();
  }
}

}  // namespace
