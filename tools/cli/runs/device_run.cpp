/*
 * Runs a command's work on one port in the caller's thread, or on several with a thread for each,
 * and shows its progress meanwhile. The order is check(), for ports and bit rate, then setPort(),
 * then onEveryPort(): the ports' reports are copies of the run's and take along just the fields it
 * has by then. On each port a PortTask gathers the events of its calls into a trace, and finish()
 * joins that with the call's aftermath for diagnose() to explain. With several ports, the shared
 * view and the held messages are closed once all threads are joined.
 */
#include "runs/device_run.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/console.h"
#include "diagnosis.h"
#include "views/gang_view.h"
#include "runs/held_messages.h"
#include "platform/platform.h"
#include "options.h"
#include "runs/port_list.h"
#include "views/wait_view.h"

namespace cli {
namespace {

// The library's baud index of 115200 bit/s: what a run holds until --baud is read.
constexpr int kBaudIndex115200 = 10;
// The lowest rate at which a program line can be confirmed: 1200 bit/s.
constexpr int kLowestProgramRateIndex = 2;
// How often the rows are redrawn while no port reports anything (a long wait for the
// loader's completion report, say), so that their times go on.
constexpr std::chrono::milliseconds kTick{250};

// One port: the bar (or plain lines) of the progress callback, as always.
class SinglePortTask : public PortTask {
 public:
  SinglePortTask(const std::string& port, int baud, Report& report, ProgressMode mode, MessageRelay& relay,
                 const std::vector<std::uint16_t>* recordBytes, double eraseLimit)
      : PortTask(port, baud, report),
        m_view(mode, stderr, terminalColumns()),
        m_waits(mode, stderr, terminalColumns(), &relay, eraseLimit),
        m_relay(relay),
        m_recordBytes(recordBytes) {
    m_relay.setWaitView(&m_waits);
  }
  // The relay outlives this task, so its pointer to m_waits is cleared before that member goes.
  ~SinglePortTask() override { m_relay.setWaitView(nullptr); }
  WaitView& waits() { return m_waits; }
  void setAfterStream(double seconds) { m_view.setAfterStream(seconds); }
  void judgePace(long bitRate, bool note) { m_view.judgePace(bitRate, port(), note); }

  void streamBegins() override {
    m_view.begin(m_recordBytes != nullptr ? *m_recordBytes : std::vector<std::uint16_t>());
    m_view.attach(&m_relay);
  }
  ProgressStats streamEnds() override {
    m_view.end();
    m_view.detach();
    return m_view.stats();
  }

 private:
  ProgressView m_view;
  WaitView m_waits;
  MessageRelay& m_relay;
  const std::vector<std::uint16_t>* m_recordBytes;
};

// One of several ports: its row shows its progress, from the events of its calls.
class GangPortTask : public PortTask {
 public:
  GangPortTask(const std::string& port, int baud, Report& report, GangView& view, std::size_t index)
      : PortTask(port, baud, report), m_view(view), m_index(index) {}

  // Nothing to start: onSeveralPorts() attaches the one view for all ports before any thread runs.
  void streamBegins() override {}
  ProgressStats streamEnds() override { return m_view.stats(m_index); }

 private:
  GangView& m_view;
  std::size_t m_index;
};

void addAdapter(Report& report, const std::string& serial) {
  if (serial.empty()) {
    report.json().addNull("adapter");
  } else {
    report.json().add("adapter", serial);
  }
}

}  // namespace

void PortTask::onEvent(const f28up_event& e) {
  // Every listener hears every port's events; this port's come on its own thread.
  if (e.port != nullptr && m_port == e.port) m_trace.take(e);
}

bool PortTask::stopRequested() const { return cli::stopRequested(); }

void PortTask::setPasswordSource(const char* source) {
  m_passwordSource = source;
  m_report.json().add("password_source", source);
}

int PortTask::interrupted() { return m_report.fail(interruptedBeforeCall()); }

int PortTask::finish(Operation op, int code, const std::string& success,
                     const std::vector<std::uint32_t>* recordAddresses) {
  CallFacts facts;
  facts.op = op;
  facts.code = code;
  facts.trace = m_trace;
  // Read on the thread that made the call, as those results are kept per thread; an aftermath set
  // beforehand takes precedence.
  facts.after = m_hasAfter ? m_after : CallAftermath::read();
  facts.recordAddresses = recordAddresses;
  facts.port = m_port;
  facts.passwordSource = m_passwordSource;
  // The holder and the group are looked up only for the cause each helps explain. With
  // OpenCause::Opened neither open_error nor system_error is added.
  if (code == F28UP_ERR_OPEN || code == F28UP_ERR_OPEN2) {
    facts.openCause = openCause(facts.after.openError);
    if (facts.openCause == OpenCause::Busy) facts.holder = portHolder(m_port);
    if (facts.openCause == OpenCause::Denied) facts.group = portGroup(m_port);
    if (facts.openCause != OpenCause::Opened) {
      m_report.json().add("open_error", openCauseName(facts.openCause)).add("system_error", facts.after.openError);
    }
  }
  if (code == F28UP_ERR_LINE) {
    m_report.json().add("failed_line", m_trace.linesDone + 1);
    const std::size_t k = static_cast<std::size_t>(m_trace.linesDone);
    if (recordAddresses != nullptr && k < recordAddresses->size()) {
      m_report.json().add("failed_word_address", static_cast<long long>((*recordAddresses)[k]));
    }
  }
  if (code < 0 && facts.after.ackSeen && facts.after.ackStatus != kLoaderOk) {
    m_report.json().add("loader_status", facts.after.ackStatus);
  }
  const Explanation e = diagnose(facts);
  // The port went away during the call: so the report says, whatever the call's outcome.
  if (facts.after.portLost || m_trace.portLost) m_report.setPortLost();
  if (e.exitStatus != kExitOk && m_trace.lastPhase != 0) {
    m_report.json().add("phase", GangView::phaseName(m_trace.lastPhase));
  }
  return m_report.finish(e, code, success);
}

DeviceRun::DeviceRun(const GlobalOptions& g, MessageRelay& relay, const char* command)
    : m_g(g), m_relay(relay), m_report(g, relay, command), m_baud(kBaudIndex115200) {}

bool DeviceRun::check(Explanation& failure) {
  std::string problem;
  if (!portList(m_g.port, m_ports, problem)) {
    failure = toolFailure(kExitUsage, "usage", problem, "name each port once: -p PORT -p PORT, or -p PORT,PORT");
    return false;
  }
  if (m_ports.empty()) {
    failure = toolFailure(kExitUsage, "usage", "no port given: use --port PORT",
                          "'f28upgrade ports' lists the serial ports");
    return false;
  }
  std::string hint;
  if (!chooseBaud(m_g.baud, m_g.baudIndex, std::getenv("F28UP_BAUD"), m_baud, problem, hint, &m_baudOrigin)) {
    failure = toolFailure(kExitUsage, "usage", problem, hint);
    return false;
  }
  return true;
}

// Compares indexes, not rates: 0 and 1 fail, and the hint lists the rates of indexes 2 to 10. It
// relies on m_baud as check() left it.
bool DeviceRun::rateCanProgram(Explanation& failure) const {
  if (m_baud >= kLowestProgramRateIndex) return true;
  std::string rates;
  for (int k = kLowestProgramRateIndex; k <= kBaudIndex115200; ++k) {
    rates += (rates.empty() ? "" : " ") + std::to_string(bitRateOf(k));
  }
  failure = toolFailure(kExitUsage, "baud",
                        std::to_string(bitRateOf(m_baud)) + " bit/s is too slow to program: a program line and its "
                        "answer take longer than the loader's wait for it, so no line could be confirmed; nothing "
                        "was sent",
                        "program at 1200 bit/s or more (" + rates + ")");
  return false;
}

void DeviceRun::setPort() {
  std::string names;
  for (const std::string& p : m_ports) names += (names.empty() ? "" : std::string(1, kPortSeparator)) + p;
  m_report.setPort(names, m_baud);
  // Where the port and the bit rate came from: in every port's report of a gang too.
  m_report.json().add("port_source", originName(m_g.portOrigin)).add("baud_source", originName(m_baudOrigin));
  const std::vector<PortEntry> listed = listSerialPorts();
  m_adapters.assign(m_ports.size(), std::string());
  for (std::size_t k = 0; k < m_ports.size(); ++k) {
    const std::string name = listedPortName(m_ports[k]);
    for (const PortEntry& e : listed) {
      // Three ways to match: the name as given, what listedPortName() makes of it, or the byId
      // text. A port that matches nothing keeps "", which addAdapter() reports as null.
      if (samePort(e.name, m_ports[k]) || samePort(e.name, name) || (!e.byId.empty() && e.byId == m_ports[k])) {
        m_adapters[k] = e.serial;
      }
    }
  }
  // Only for a single port. With several, this field would be copied into each port's report, so
  // onSeveralPorts() adds each port's own.
  if (m_ports.size() == 1) addAdapter(m_report, m_adapters.front());
}

void DeviceRun::note(const char* text) const {
  if (text != nullptr && !m_g.quiet) emitf(Stream::Err, "%s\n", text);
}

int DeviceRun::onEveryPort(const PortWork& work, const std::vector<std::uint16_t>* recordBytes) {
  return several() ? onSeveralPorts(work, recordBytes) : onOnePort(work, recordBytes);
}

int DeviceRun::onOnePort(const PortWork& work, const std::vector<std::uint16_t>* recordBytes) {
  SinglePortTask task(m_ports.front(), m_baud, m_report, progressMode(m_g), m_relay, recordBytes, m_eraseLimit);
  task.setAfterStream(m_afterStream);
  task.judgePace(bitRateOf(m_baud), !m_g.quiet);
  // Both listeners are declared after task and so are destroyed before it, whether work returns or
  // throws.
  Listening listening(&task);
  Listening waits(&task.waits());
  return work(task);
}

int DeviceRun::onSeveralPorts(const PortWork& work, const std::vector<std::uint16_t>* recordBytes) {
  const std::size_t n = m_ports.size();
  std::vector<Report> reports;
  reports.reserve(n);
  // All the reports are in place before a thread takes a reference to one, so the vector does not
  // move them later.
  for (const std::string& p : m_ports) reports.emplace_back(m_report, p);
  for (std::size_t k = 0; k < n && k < m_adapters.size(); ++k) addAdapter(reports[k], m_adapters[k]);

  HeldMessages held(m_ports);
  GangView view(progressMode(m_g), stderr, terminalColumns(), m_ports,
                recordBytes != nullptr ? *recordBytes : std::vector<std::uint16_t>(), bitRateOf(m_baud));
  std::mutex lock;
  std::condition_variable portDone;
  std::size_t finished = 0;

  held.hold();
  view.attach();
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    // k is captured by value, as the loop changes it; the rest by reference, which holds because
    // the threads are joined before these locals go.
    threads.emplace_back([&, k] {
      HeldMessages::bindThisThread(k);
      Report& report = reports[k];
      // An exception that left the thread's function would end the whole program through
      // std::terminate. Caught here it becomes this port's failure, and the other ports go on.
      try {
        GangPortTask task(m_ports[k], m_baud, report, view, k);
        Listening listening(&task);
        work(task);
      } catch (const std::exception& e) {
        report.fail(toolFailure(kExitInternal, "internal", std::string("internal error: ") + e.what()));
      } catch (...) {
        report.fail(toolFailure(kExitInternal, "internal", "internal error"));
      }
      // task and its listener are gone by now. A report that work did not end still holds its
      // first outcome, "internal", and so shows as failed.
      view.portEnds(k, report.ok(), report.ok() ? std::string() : report.outcome().name);
      // Changed under the lock that the loop below holds when it tests finished, so the last
      // notification cannot be missed.
      std::lock_guard<std::mutex> hold(lock);
      ++finished;
      portDone.notify_one();
    });
  }
  {
    std::unique_lock<std::mutex> hold(lock);
    while (finished < n) {
      // Woken by a port that ends or after 250 ms, and the rows are redrawn in both cases.
      // wait_for() lets go of the lock while it waits, so that the threads can count themselves.
      portDone.wait_for(hold, kTick);
      view.tick();
    }
  }
  // finished is counted before a thread has quite returned, so the joins are still needed. After
  // them the reports are read without a lock.
  for (std::thread& t : threads) t.join();
  view.detach();
  view.end();
  held.release();
  // Held messages are written once the rows have ended, to the shown stream and to the log. A
  // failed log write is noted before finishPorts(), because emitJson() asks logFailed() when it
  // settles the exit status.
  if (std::FILE* shown = m_relay.targetFile()) held.write(shown);
  if (m_relay.log() != nullptr && !held.write(m_relay.log())) m_relay.noteLogFailure();
  // One note for the ports whose lines went slow, after the rows rather than among them.
  std::vector<SlowPort> slow;
  for (std::size_t k = 0; k < n; ++k) {
    const PaceVerdict pace = view.stats(k).linePace;
    if (pace.slow) slow.push_back(SlowPort{m_ports[k], pace});
  }
  if (!m_g.quiet && !slow.empty()) {
    m_relay.beforeToolLine(stderr);
    emit(Stream::Err, adapterLatencyNote(slow, bitRateOf(m_baud), kWindowsAdvice));
  }
  return m_report.finishPorts(reports);
}

}  // namespace cli
