/*
 * Collects what the library prints while several calls run, then writes it out grouped by port.
 * hold() installs sink() with this object as its context, so a message from any thread reaches
 * take(), which picks the slot by the number that bindThisThread() left in the calling thread. A
 * thread must therefore be bound before its call prints. One mutex guards the slots in take() and
 * write(). write() clears nothing, so a second call writes the same text again.
 */
#include "runs/held_messages.h"

#include "platform/console.h"
#include "views/library_text.h"
#include "runs/lines.h"
#include "f28tool.h"

namespace cli {
namespace {

// A port's messages during one call come to a few hundred bytes; a limit keeps a device
// that makes the library print without end from filling memory.
constexpr std::size_t kHeldBytesPerPort = 64 * 1024;
// The largest size_t, so the range test in take() sends an unbound thread to the last slot.
constexpr std::size_t kNoPort = static_cast<std::size_t>(-1);

thread_local std::size_t t_port = kNoPort;

}  // namespace

// m_ports is declared before m_held, so its size is already known here; the extra slot has the
// index m_ports.size().
HeldMessages::HeldMessages(std::vector<std::string> ports) : m_ports(std::move(ports)), m_held(m_ports.size() + 1) {}

HeldMessages::~HeldMessages() { release(); }

void HeldMessages::hold() {
  if (m_holding) return;
  m_previous = f28tool::setMessageSink(&HeldMessages::sink, this, &m_previousContext);
  m_holding = true;
}

void HeldMessages::release() {
  if (!m_holding) return;
  f28tool::setMessageSink(m_previous, m_previousContext);
  m_holding = false;
}

// The number belongs to the thread, not to an object: it stays until the thread is bound again.
void HeldMessages::bindThisThread(std::size_t port) { t_port = port; }

void HeldMessages::sink(const char* text, std::size_t length, void* context) {
  static_cast<HeldMessages*>(context)->take(text, length);
}

void HeldMessages::take(const char* text, std::size_t length) {
  if (!RepeatsShownOnce::pass(std::string_view(text, length))) return;
  const std::size_t slot = t_port < m_ports.size() ? t_port : m_ports.size();
  std::lock_guard<std::mutex> hold(m_lock);
  Held& h = m_held[slot];
  // With 65,530 bytes held, a message of 10 has room for 6: those are appended and 4 are added to
  // dropped.
  const std::size_t room = h.text.size() < kHeldBytesPerPort ? kHeldBytesPerPort - h.text.size() : 0;
  const std::size_t kept = length < room ? length : room;
  h.text.append(text, kept);
  h.dropped += length - kept;
}

std::string HeldMessages::underPort(const std::string& port, const std::string& text) {
  std::string out;
  std::size_t from = 0;
  std::string line;
  while (nextLine(text, from, line)) {
    // The library ends its lines with CR LF, and some begin with one.
    std::size_t cr;
    while ((cr = line.find('\r')) != std::string::npos) line.erase(cr, 1);
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    out += port + ": " + line + "\n";
  }
  return out;
}

bool HeldMessages::write(std::FILE* out) const {
  std::lock_guard<std::mutex> hold(m_lock);
  bool ok = true;
  for (std::size_t k = 0; k < m_held.size(); ++k) {
    const Held& h = m_held[k];
    if (k < m_ports.size()) {
      // The call stands before "&& ok" so that the later ports are still written after one has
      // failed.
      ok = emitTo(out, forDisplay(underPort(m_ports[k], h.text))) && ok;
      if (h.dropped > 0) {
        ok = emitTo(out, m_ports[k] + ": (" + std::to_string(h.dropped) + " more bytes of messages left out)\n") && ok;
      }
    } else {
      ok = emitTo(out, forDisplay(h.text)) && ok;
      if (!h.text.empty() && h.text.back() != '\n') ok = emitTo(out, "\n") && ok;
    }
  }
  return ok;
}

}  // namespace cli
