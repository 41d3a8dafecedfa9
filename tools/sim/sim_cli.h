// The simulator's programs read their command line the same way: help and a parse
// error are answered here, and every usage error ends with status 2 (CLI11's own codes
// say which kind of error it was, which no caller needs).
#pragma once
#include <CLI/CLI.hpp>

constexpr int kUsageExit = 2;

// Parses argv; false when the program ends here, with its exit status in status (0
// after --help, kUsageExit after an error, whose message CLI11 has printed).
inline bool parseCommandLine(CLI::App& app, int argc, char** argv, int& status) {
  try {
    app.parse(argc, argv);
    return true;
  } catch (const CLI::ParseError& e) {
    status = app.exit(e) == 0 ? 0 : kUsageExit;
    return false;
  }
}
