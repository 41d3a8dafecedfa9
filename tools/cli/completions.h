// Shell completion scripts for bash and zsh, made from the command line's own definition
// (its commands, their options and arguments), so that they never fall behind it.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace cli {

// What the definitions alone do not tell, from the tables the options are defined with.
struct CompletionHints {
  // An option's long name ("--sector") -> the words it takes ("A" ... "H").
  std::map<std::string, std::vector<std::string>> values;
  // A command ("image info") -> the long names of the global options it uses; a command
  // not named here is offered every global option.
  std::map<std::string, std::vector<std::string>> globals;
  // A command -> the words its argument takes ("completions" -> "bash", "zsh").
  std::map<std::string, std::vector<std::string>> arguments;
};

// The script for "bash" or "zsh"; empty for another shell.
std::string completionScript(const CLI::App& app, const std::string& shell, const CompletionHints& hints = {});

}  // namespace cli
