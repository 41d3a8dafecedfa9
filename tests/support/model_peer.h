// The simulator's device model as the far end of the scripted wire: every write goes
// to the model at its virtual time, and the model's answers become readable at the
// virtual times it gives them. Waits of minutes (the completion report) cost nothing.
#pragma once
#include <string>
#include <vector>

#include "model/device.h"
#include "scripted_wire.h"

class ModelPeer : public scripted::Peer {
 public:
  explicit ModelPeer(const sim::Config& config = sim::Config()) : m_device(config) {}

  void onWrite(scripted::Wire& wire, const std::string& port, const scripted::Bytes& bytes) override;
  void onTime(scripted::Wire& wire) override;

  // The device's answers of this name (its log's, "reply-enter-upgrade") go out but are
  // lost on the line: the device acts on the frame, the host never hears it say so.
  void loseAnswers(const std::string& name) { m_lost.push_back(name); }

  sim::Device& device() { return m_device; }
  const sim::Flash& flash() const { return m_device.flash(); }
  // Every frame and note so far, answers included (with the times they are delivered).
  const std::vector<sim::LogEntry>& log() const { return m_log; }
  // The names of the frames of one direction, in order: {"test", "unlock", ...}.
  std::vector<std::string> names(sim::LogEntry::Dir dir) const;
  // The log as text, one formatted entry a line (for failure messages).
  std::string logText() const;

 private:
  void collect(scripted::Wire& wire);

  sim::Device m_device;
  std::string m_port;
  std::vector<sim::LogEntry> m_log;
  std::vector<std::string> m_lost;
};
