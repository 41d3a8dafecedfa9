/*
 * Turns a PortEntry into a line for people or into JSON text. portLine() gathers the known facts
 * first and joins them last, so that unknown ones leave no gap; portsJson() strings together what
 * portJson() makes of each entry. Nothing here prints or keeps state.
 */
#include "report/port_lines.h"

#include "json.h"

namespace cli {
namespace {

constexpr char kGap[] = "  ";

void addOrNull(JsonObject& o, const char* key, const std::string& value) {
  if (value.empty()) {
    o.addNull(key);
  } else {
    o.add(key, value);
  }
}

}  // namespace

std::string portLine(const PortEntry& e, std::size_t nameWidth) {
  std::string line = e.name;
  std::vector<std::string> parts;
  if (!e.vendorId.empty() || !e.productId.empty()) {
    parts.push_back("USB " + (e.vendorId.empty() ? std::string("????") : e.vendorId) + ":" +
                    (e.productId.empty() ? std::string("????") : e.productId));
  }
  if (!e.serial.empty()) parts.push_back("serial " + e.serial);
  std::string words = e.manufacturer;
  if (!e.description.empty()) words += (words.empty() ? "" : " ") + e.description;
  if (!words.empty()) parts.push_back(words);
  if (!e.detail.empty()) parts.push_back(e.detail);
  if (!e.byId.empty()) parts.push_back(e.byId);
  // Returned before the padding, so a bare name has no trailing spaces.
  if (parts.empty()) return line;
  if (line.size() < nameWidth) line += std::string(nameWidth - line.size(), ' ');
  for (const std::string& p : parts) line += kGap + p;
  return line;
}

std::string portJson(const PortEntry& e) {
  JsonObject o;
  // detail goes through add() even when empty, without the null of the fields below.
  o.add("name", e.name).add("detail", e.detail);
  addOrNull(o, "vid", e.vendorId);
  addOrNull(o, "pid", e.productId);
  addOrNull(o, "serial", e.serial);
  addOrNull(o, "manufacturer", e.manufacturer);
  addOrNull(o, "description", e.description);
  addOrNull(o, "by_id", e.byId);
  return o.str();
}

std::string portsJson(const std::vector<PortEntry>& ports) {
  std::string list = "[";
  for (std::size_t k = 0; k < ports.size(); ++k) list += (k ? "," : "") + portJson(ports[k]);
  return list + "]";
}

}  // namespace cli
