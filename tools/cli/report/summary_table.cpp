/*
 * Lays the rows out as text in two passes: the cells are made first, since a column's width is
 * known only once all its entries are. The result is returned, not printed. Widths count bytes.
 */
#include "report/summary_table.h"

#include <algorithm>
#include <cstdio>

namespace cli {
namespace {

constexpr char kGap[] = "  ";

std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

}  // namespace

std::string summaryTable(const std::vector<SummaryRow>& rows, int exitStatus) {
  const std::string head[] = {"port", "result", "lines", "time", "explanation"};
  std::vector<std::vector<std::string>> cells;
  cells.push_back(std::vector<std::string>(std::begin(head), std::end(head)));
  int failed = 0;
  for (const SummaryRow& r : rows) {
    if (!r.ok) ++failed;
    cells.push_back({r.port, r.ok ? "ok" : "failed", r.lines, secondsText(r.seconds), r.explanation});
  }
  // The head row is measured too, so a column is never narrower than its title; explanation, being
  // last, needs no width.
  std::size_t width[4] = {0, 0, 0, 0};
  for (const auto& row : cells) {
    for (int c = 0; c < 4; ++c) width[c] = std::max(width[c], row[static_cast<std::size_t>(c)].size());
  }
  std::string out;
  for (const auto& row : cells) {
    std::string line;
    for (int c = 0; c < 4; ++c) line += padded(row[static_cast<std::size_t>(c)], width[c]) + kGap;
    line += row[4];
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  // Counted from rows, as cells holds the head row too: three rows with one failed give "3 ports:
  // 2 succeeded, 1 failed".
  const int total = static_cast<int>(rows.size());
  out += std::to_string(total) + " ports: " + std::to_string(total - failed) + " succeeded, " +
         std::to_string(failed) + " failed (exit " + std::to_string(exitStatus) + ")\n";
  return out;
}

}  // namespace cli
