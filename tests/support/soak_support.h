// What the soaks of the unit and the system tier share: their seed and run count from
// the environment, and the tags of the fault kinds the library is known not to ride
// out yet (runs with such a fault are counted and printed, not failed).
#pragma once
#include <cstdlib>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace soak {

// The tags of the fault kinds the soaks draw that the library does not ride out. With
// the check before the start on, none: kKnownFailures is empty. Without it (the legacy
// exports), one kind that no host can tell apart from a good exchange, listed in
// kKnownWithoutCheck (RELIABILITY.md, "What no host can tell"):
//   doubled-line a loader that sends every line answer twice, and one line lost or
//                refused: the copy of the answer before it, arriving after the next
//                line's frame went out, confirms that line, which is then missing from
//                a flash that is started. The answers name no line; only a test frame
//                after every line (the check's second stream) tells them apart.
// Tags that the answer waits now ride out, kept in the soaks so that they stay so:
//   owed-answer  a line answered so late that it was resent: the answer still owed
//                must not confirm the next line (one lost there would be missing);
//   stray-answer the erase answer sent twice, its copy reaching a line's wait: it
//                carries the erase's code and never confirms a line;
//   duplicate    the start-update or completion answer sent twice must not end the
//                completion wait early;
//   junk         noise just before a control command's answer, a header fragment in
//                front of a line answer.
// F28UP_SOAK_KNOWN_FAILURES replaces either list: tags separated by commas, "none" for
// none.
const std::vector<std::string> kKnownFailures{};
const std::vector<std::string> kKnownWithoutCheck{"doubled-line"};

constexpr unsigned kDefaultSeed = 20261226;  // scripts/test.sh sets the same one

inline unsigned envNumber(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
}

inline unsigned seed() { return envNumber("F28UP_SOAK_SEED", kDefaultSeed); }

// The known failures of a soak with the check before the start on ('checked') or off.
inline std::set<std::string> knownFailures(bool checked) {
  const char* text = std::getenv("F28UP_SOAK_KNOWN_FAILURES");
  const std::vector<std::string>& listed = checked ? kKnownFailures : kKnownWithoutCheck;
  if (text == nullptr) return std::set<std::string>(listed.begin(), listed.end());
  std::set<std::string> tags;
  std::stringstream list(text);
  for (std::string tag; std::getline(list, tag, ',');) {
    if (!tag.empty() && tag != "none") tags.insert(tag);
  }
  return tags;
}

// The run's tags that are on the known list, comma-separated ("" when none is).
inline std::string knownTags(const std::set<std::string>& runTags, const std::set<std::string>& known) {
  std::string tags;
  for (const std::string& t : runTags) {
    if (known.count(t)) tags += (tags.empty() ? "" : ",") + t;
  }
  return tags;
}

}  // namespace soak
