// Shell completion scripts for bash and zsh, made from the command line's own definition
// (its commands, their options and arguments), so that they never fall behind it.
#pragma once
#include <string>

namespace CLI {
class App;
}

namespace cli {

// The script for "bash" or "zsh"; empty for another shell.
std::string completionScript(const CLI::App& app, const std::string& shell);

}  // namespace cli
