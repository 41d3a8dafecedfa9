/*
 * Turns the text of fault options into selectors, late rules and byte strings. A late rule passes
 * the part before its '=' to the selector parser, which finds a kind by comparing with the names
 * kindName gives. Each parser works on a local value and assigns its output only on success, so a
 * failed call leaves the caller's value as it was.
 */
#include "model/faults.h"

#include <algorithm>

#include "firmware_text.h"

namespace sim {

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Test: return "test";
    case Kind::Unlock: return "unlock";
    case Kind::Erase: return "erase";
    case Kind::Line: return "line";
    case Kind::Update: return "update";
    case Kind::Completion: return "completion";
    case Kind::Stop: return "stop";
    case Kind::Version: return "version";
    case Kind::Enter: return "enter";
    case Kind::Any: return "any";
  }
  return "?";
}

bool Selector::matches(unsigned count) const {
  // Zero stands for no particular count. With nth = 3, count 4 matches only when onward is set.
  if (nth == 0) return true;
  return onward ? count >= nth : count == nth;
}

bool parseSelector(std::string_view text, Selector& out, std::string& error) {
  std::string_view name = text;
  std::string_view number;
  std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    name = text.substr(0, colon);
    number = text.substr(colon + 1);
  }
  Selector s;
  bool known = false;
  // Relies on the Kind values running from 0 to kKindCount - 1 without gaps.
  for (int k = 0; k < kKindCount; ++k) {
    if (name == kindName(static_cast<Kind>(k))) {
      s.kind = static_cast<Kind>(k);
      known = true;
    }
  }
  if (!known) {
    error = "unknown frame kind '" + std::string(name) +
            "' (test unlock erase line update completion stop version enter any)";
    return false;
  }
  if (colon != std::string_view::npos) {
    if (!number.empty() && number.back() == '+') {
      s.onward = true;
      number.remove_suffix(1);
    }
    // Nine digits at most keep std::stoul and the cast within range; "line:+" is empty by now and
    // fails here too.
    if (number.empty() || number.size() > 9 ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      error = "expected KIND, KIND:N or KIND:N+ with N = 1, 2, ...";
      return false;
    }
    s.nth = static_cast<unsigned>(std::stoul(std::string(number)));
    if (s.nth == 0) {
      error = "frames are counted from 1";
      return false;
    }
  }
  out = s;
  return true;
}

bool parseLateRule(std::string_view text, FaultRule& out, std::string& error) {
  constexpr unsigned long kLongestMs = 600000;  // ten minutes: longer is a silent frame
  const std::size_t eq = text.rfind('=');
  if (eq == std::string_view::npos) {
    error = "expected SEL=MS, such as line:3=600";
    return false;
  }
  const std::string_view ms = text.substr(eq + 1);
  // The order matters: std::stoul throws on empty or non-digit text, so it runs last.
  if (ms.empty() || ms.size() > 6 ||
      !std::all_of(ms.begin(), ms.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(ms)) > kLongestMs) {
    error = "the delay is whole milliseconds, 0 to 600000";
    return false;
  }
  // Milliseconds become microseconds: 600 is stored as 600000.
  FaultRule rule{Fault::Late, Selector{}, static_cast<Micros>(std::stoul(std::string(ms))) * 1000};
  if (!parseSelector(text.substr(0, eq), rule.which, error)) return false;
  out = rule;
  return true;
}

bool parseHexBytes(std::string_view text, Bytes& out) {
  Bytes bytes;
  // The first digit of a pair waits here, -1 when there is none: "A5" gives 10 * 16 + 5 = 165.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ':') {
      if (high >= 0) return false;  // a lone digit
      continue;
    }
    const int v = fwtext::hexDigit(c);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  // Refuses an odd digit at the end, and text with separators only.
  if (high >= 0 || bytes.empty()) return false;
  out = bytes;
  return true;
}

}  // namespace sim
