// What the soaks of the unit and the system tier share: their seed and run count from
// the environment, and the tags of the fault kinds the library is known not to ride
// out yet (runs with such a fault are counted and printed, not failed).
#pragma once
#include <cstdlib>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace soak {

// The tags of the fault kinds the soaks draw that the library does not ride out:
//   doubled-line a loader that sends every line answer twice, and one line lost or
//                refused: the copy of the answer before it confirms that line, which
//                is then missing from a flash that is started. The answers name no
//                line, so no host can tell the copy from the line's own answer: a
//                limit of the protocol, not of the waits;
//   stray-answer the erase answer sent twice, its copy arriving after the erase wait
//                has ended, and a line refused or lost: a line wait takes an answer of
//                any command code as its line's, so the copy, reaching the wait of the
//                line refused, confirms it, and it is missing from a flash that is
//                started.
// Tags that the answer waits now ride out, kept in the soaks so that they stay so:
//   owed-answer  a line answered so late that it was resent: the answer still owed
//                must not confirm the next line (one lost there would be missing);
//   duplicate    the start-update or completion answer sent twice must not end the
//                completion wait early;
//   junk         noise just before a control command's answer, a header fragment in
//                front of a line answer.
// F28UP_SOAK_KNOWN_FAILURES replaces the list: tags separated by commas, "none" for none.
const char* const kKnownFailures[] = {"doubled-line", "stray-answer"};

constexpr unsigned kDefaultSeed = 20261226;  // scripts/test.sh sets the same one

inline unsigned envNumber(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
}

inline unsigned seed() { return envNumber("F28UP_SOAK_SEED", kDefaultSeed); }

inline std::set<std::string> knownFailures() {
  const char* text = std::getenv("F28UP_SOAK_KNOWN_FAILURES");
  if (text == nullptr) return std::set<std::string>(std::begin(kKnownFailures), std::end(kKnownFailures));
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
