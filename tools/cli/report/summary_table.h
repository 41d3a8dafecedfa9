// The table that ends a run over several ports: one row per port, for people.
#pragma once
#include <string>
#include <vector>

namespace cli {

struct SummaryRow {
  std::string port;
  bool ok;
  std::string lines;  // "402/402", or "-" for a command that streams nothing
  double seconds;
  std::string explanation;
};

// Columns port, result, lines, time, explanation (last: it is free text), each as wide
// as its longest entry, and a closing line with the counts and the exit status.
std::string summaryTable(const std::vector<SummaryRow>& rows, int exitStatus);

}  // namespace cli
