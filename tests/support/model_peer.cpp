/*
 * Passes host writes and clock moves to the device model at the wire's current time, then drains
 * the model's log and output after each. Answers go to the port of the latest write.
 */
#include "model_peer.h"

#include <algorithm>

void ModelPeer::onWrite(scripted::Wire& wire, const std::string& port, const scripted::Bytes& bytes) {
  m_port = port;
  m_device.receive(wire.nowUs(), bytes.data(), bytes.size());
  collect(wire);
}

void ModelPeer::onTime(scripted::Wire& wire) {
  m_device.advance(wire.nowUs());
  collect(wire);
}

void ModelPeer::collect(scripted::Wire& wire) {
  for (sim::LogEntry& e : m_device.takeLog()) m_log.push_back(std::move(e));
  while (m_device.hasOutput()) {
    sim::Output o = m_device.popOutput();
    const bool lost = std::find(m_lost.begin(), m_lost.end(), o.name) != m_lost.end();
    // Each byte gets its own arrival time: with atUs 5000 and byteUs 100 they come at 5000, 5100,
    // 5200. A lost answer is skipped here but still logged.
    for (std::size_t k = 0; k < o.bytes.size() && !lost; ++k) {
      wire.deliverAt(o.atUs + o.byteUs * k, scripted::Bytes{o.bytes[k]}, m_port);
    }
    m_log.push_back(sim::LogEntry{sim::LogEntry::Dir::Out, o.atUs, o.lastUs(), o.name, o.bytes, o.bytes.size()});
  }
}

std::vector<std::string> ModelPeer::names(sim::LogEntry::Dir dir) const {
  std::vector<std::string> out;
  for (const sim::LogEntry& e : m_log) {
    if (e.dir == dir) out.push_back(e.name);
  }
  return out;
}

std::string ModelPeer::logText() const {
  std::string text;
  for (const sim::LogEntry& e : m_log) text += sim::formatLogEntry(e) + "\n";
  return text;
}
