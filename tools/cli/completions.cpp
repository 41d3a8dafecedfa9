/*
 * Turns the command line's definition into a completion script for bash or zsh. The command tree
 * is first flattened into a list of Command records, which the hints then complete with global
 * options and argument words; bash() and zsh() only print that list as shell text. Both scripts
 * work alike: a loop over the words already typed finds the current command, the word before the
 * cursor decides whether an option's value is wanted, and otherwise the command's own words are
 * offered. Quoting and the removal of duplicates sit in small helpers that both printers share.
 */
#include "completions.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <vector>

namespace cli {
namespace {

struct Command {
  std::string path;  // "upgrade", "image info"
  std::string description;
  std::vector<std::string> options;  // "--image", "-i"
  std::vector<std::string> fileOptions;  // the options that take a file
  std::vector<std::string> globals;      // the global options it uses, every name of each
  std::vector<std::string> arguments;    // the words its argument takes
};

// Every name of the global options named by their long names ("--port" -> "--port", "-p").
std::vector<std::string> globalNames(const CLI::App& app, const std::vector<std::string>& longNames) {
  std::vector<std::string> names;
  for (const std::string& n : longNames) {
    const CLI::Option* o = app.get_option_no_throw(n);
    // A name the app does not define is passed over, so an outdated entry in the hints costs a
    // completion and nothing more.
    if (o == nullptr) continue;
    for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
    for (const std::string& sn : o->get_snames()) names.push_back("-" + sn);
  }
  return names;
}

// Every name of an option given by its long name ("--baud" -> "-b", "--baud").
std::vector<std::string> namesOfOption(const CLI::App& app, const std::string& longName) {
  std::vector<std::string> names;
  std::vector<const CLI::App*> apps = {&app};
  // The list grows while it is walked, which visits the whole command tree breadth first. It has
  // to be an index loop: push_back can move the elements and would invalidate the iterators of a
  // range-for.
  for (std::size_t k = 0; k < apps.size(); ++k) {
    for (const CLI::Option* o : apps[k]->get_options()) {
      for (const std::string& l : o->get_lnames()) {
        if ("--" + l != longName) continue;
        for (const std::string& sn : o->get_snames()) names.push_back("-" + sn);
        names.push_back(longName);
      }
    }
    // The filter that accepts everything is needed: without an argument CLI11 returns just the
    // subcommands parsed on this run, not those defined.
    for (const CLI::App* sub : apps[k]->get_subcommands([](const CLI::App*) { return true; })) apps.push_back(sub);
  }
  return names;
}

bool takesFile(const CLI::Option* o) { return o->get_type_name() == "FILE"; }
// Matches on the beginning alone, so a type name with more text after PORT still counts; takesFile
// wants exactly FILE.
bool takesPort(const CLI::Option* o) { return o->get_type_name().rfind("PORT", 0) == 0; }

// The options that take a port ("-p", "--port").
std::vector<std::string> portOptions(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_positional() || !takesPort(o)) continue;
    for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
    for (const std::string& n : o->get_snames()) names.push_back("-" + n);
  }
  return names;
}

// A port is completed from the tool's own list of ports (what 'ports' prints, its first
// column), not from every file of /dev.
constexpr const char* kListPorts = "\"$(\"${COMP_WORDS[0]}\" ports 2>/dev/null | cut -d' ' -f1)\"";
// The zsh form of the same list: the (f) flag splits the output at line ends, one candidate a
// line. Both forms run the program under the name typed on the command line, so it need not be on
// the path, and drop its error output so that no message lands in the middle of the prompt.
constexpr const char* kZshListPorts = "${(f)\"$(${words[1]} ports 2>/dev/null | cut -d' ' -f1)\"}";

// Appends to both lists and clears neither. Positional arguments are left out because they have no
// name to complete.
void namesOf(const CLI::App& app, std::vector<std::string>& options, std::vector<std::string>& files) {
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_positional()) continue;
    for (const std::string& n : o->get_lnames()) options.push_back("--" + n);
    for (const std::string& n : o->get_snames()) options.push_back("-" + n);
    // A type size of 0 marks a flag, which takes no value, so the word after it is not a file
    // name.
    if (!o->get_lnames().empty() && o->get_type_size() != 0 && takesFile(o)) {
      for (const std::string& n : o->get_lnames()) files.push_back("--" + n);
    }
  }
}

// Lists a parent directly before its subcommands, depth first, with the full path as its name:
// "image", then "image info". The printers tell the levels apart by the spaces in that path.
void collect(const CLI::App& app, const std::string& prefix, std::vector<Command>& commands) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    // Skipping here also skips the recursion below, so everything under a hidden command stays
    // hidden as well.
    if (sub->get_group().empty()) continue;  // hidden
    Command c;
    c.path = prefix.empty() ? sub->get_name() : prefix + " " + sub->get_name();
    c.description = sub->get_description();
    namesOf(*sub, c.options, c.fileOptions);
    commands.push_back(c);
    collect(*sub, c.path, commands);
  }
}

// The words once each, in their first order.
std::vector<std::string> once(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& w : words) {
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  }
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : once(words)) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Builds a shell case pattern. The words go in unquoted, since a quoted | would no longer separate
// the alternatives.
std::string alternatives(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : once(words)) out += (out.empty() ? "" : "|") + w;
  return out;
}

// A single quote cannot be escaped inside single quotes, so each one closes the text, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The shell lines that follow the words typed so far to the command they name: one case
// a command, matched on the command before it and its own word (bash and zsh alike).
std::string commandCases(const std::vector<Command>& commands) {
  std::string s;
  for (const Command& c : commands) {
    // The pattern is compared with "$command $w". For "image info" it is 'image info', reached
    // once command is already image. For a top-level command such as "upgrade" the parent is empty
    // and the pattern is ' upgrade'; the leading space is needed because command is still empty
    // then. A word that fits no pattern, such as an option, leaves command as it was.
    const std::size_t space = c.path.rfind(' ');
    const std::string parent = space == std::string::npos ? "" : c.path.substr(0, space);
    const std::string last = space == std::string::npos ? c.path : c.path.substr(space + 1);
    s += "      " + quoted(parent + " " + last) + ") command=" + quoted(c.path) + " ;;\n";
  }
  // Closes the case and the for loop that bash() and zsh() open just before calling this; the
  // three must be changed together.
  return s + "    esac\n  done\n";
}

// The options that take one of a few words, each with every name it has.
struct ValueOption {
  std::vector<std::string> names;
  std::vector<std::string> words;
};

// Prints the bash function. Its first case follows the command, the second handles a word that is
// an option's value and returns at once, and the third picks the word list that compgen filters by
// what has been typed.
std::string bash(const std::string& name, const std::vector<std::string>& globals,
                 const std::vector<std::string>& globalFiles, const std::vector<std::string>& ports,
                 const std::vector<Command>& commands, const std::vector<ValueOption>& values) {
  std::vector<std::string> top, files = globalFiles;
  for (const Command& c : commands) {
    if (c.path.find(' ') == std::string::npos) top.push_back(c.path);
    files.insert(files.end(), c.fileOptions.begin(), c.fileOptions.end());
  }
  std::string s = "# bash completion for " + name + " (made by '" + name + " completions bash')\n";
  s += "_" + name + "() {\n";
  s += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\" command=\"\" w\n";
  // Starts at word 1 to pass over the program name and stops before the word under the cursor.
  // With "f28upgrade image in" the cursor is on word 2, so the slice has one word: image.
  s += "  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n";
  s += "    case \"$command $w\" in\n";
  s += commandCases(commands);
  // File options of all commands share one pattern, so an option name that takes a file in one
  // command is completed with files in each of them. A shell case takes the first arm that fits,
  // so files win over ports, and ports over fixed words.
  const std::string pattern = alternatives(files);  // the options that take a file
  s += "  case \"$prev\" in\n";
  s += "    " + pattern + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
  if (!ports.empty()) {
    s += "    " + alternatives(ports) + ") COMPREPLY=($(compgen -W " + kListPorts + " -- \"$cur\")); return ;;\n";
  }
  for (const ValueOption& v : values) {
    s += "    " + alternatives(v.names) + ") COMPREPLY=($(compgen -W " + quoted(joined(v.words)) +
         " -- \"$cur\")); return ;;\n";
  }
  s += "  esac\n";
  s += "  local words\n  case \"$command\" in\n";
  for (const Command& c : commands) {
    std::vector<std::string> words = c.arguments;
    words.insert(words.end(), c.options.begin(), c.options.end());
    for (const Command& sub : commands) {
      // Keeps direct subcommands only. The compared prefix includes the space, so "image" does not
      // claim a command named "images", and a further space after it would mean a deeper level.
      if (sub.path.compare(0, c.path.size() + 1, c.path + " ") == 0 &&
          sub.path.find(' ', c.path.size() + 1) == std::string::npos) {
        words.push_back(sub.path.substr(c.path.size() + 1));
      }
    }
    words.insert(words.end(), c.globals.begin(), c.globals.end());
    s += "    " + quoted(c.path) + ") words=" + quoted(joined(words)) + " ;;\n";
  }
  std::vector<std::string> first = top;
  first.insert(first.end(), globals.begin(), globals.end());
  // Reached while no command has been recognised yet: offers the top-level commands and every
  // global option.
  s += "    *) words=" + quoted(joined(first)) + " ;;\n";
  s += "  esac\n";
  s += "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  s += "}\n";
  // With -o default bash falls back to file names when the function gives no match, which serves
  // arguments that are files.
  s += "complete -o default -F _" + name + " " + name + "\n";
  return s;
}

// Prints the zsh function, with the same three steps as bash(). It keeps subcommands, options and
// arguments in separate arrays, because zsh can show a description beside each subcommand.
std::string zsh(const std::string& name, const std::vector<std::string>& globals,
                const std::vector<std::string>& globalFiles, const std::vector<std::string>& ports,
                const std::vector<Command>& commands, const std::vector<ValueOption>& values) {
  std::string s = "#compdef " + name + "\n# zsh completion for " + name + " (made by '" + name +
                  " completions zsh')\n";
  s += "_" + name + "() {\n";
  s += "  local command=\"\" w\n";
  // zsh counts words from 1 and word 1 is the program, so the words before the cursor are 2 to
  // CURRENT-1.
  s += "  for w in ${words[2,CURRENT-1]}; do\n";
  s += "    case \"$command $w\" in\n";
  s += commandCases(commands);
  std::vector<std::string> files = globalFiles;
  for (const Command& c : commands) files.insert(files.end(), c.fileOptions.begin(), c.fileOptions.end());
  const std::string pattern = alternatives(files);
  s += "  case \"${words[CURRENT-1]}\" in\n";
  s += "    " + pattern + ") _files; return ;;\n";
  if (!ports.empty()) s += "    " + alternatives(ports) + ") compadd -- " + kZshListPorts + "; return ;;\n";
  for (const ValueOption& v : values) s += "    " + alternatives(v.names) + ") compadd " + joined(v.words) + "; return ;;\n";
  s += "  esac\n";
  s += "  local -a subcommands options arguments\n  case \"$command\" in\n";
  for (const Command& c : commands) {
    std::string subs;
    for (const Command& sub : commands) {
      if (sub.path.compare(0, c.path.size() + 1, c.path + " ") == 0 &&
          sub.path.find(' ', c.path.size() + 1) == std::string::npos) {
        // _describe expects name:description. The pair is quoted as a whole so that a description
        // with spaces stays one array element.
        subs += " " + quoted(sub.path.substr(c.path.size() + 1) + ":" + sub.description);
      }
    }
    std::vector<std::string> options = c.options;
    options.insert(options.end(), c.globals.begin(), c.globals.end());
    s += "    " + quoted(c.path) + ") subcommands=(" + subs + ") options=(" + joined(options) + ") arguments=(" +
         joined(c.arguments) + ") ;;\n";
  }
  std::string top;
  for (const Command& c : commands) {
    if (c.path.find(' ') == std::string::npos) top += " " + quoted(c.path + ":" + c.description);
  }
  s += "    *) subcommands=(" + top + ") options=(" + joined(globals) + ") arguments=() ;;\n";
  s += "  esac\n";
  // The order decides what is offered: options once a dash is typed, then the words of an
  // argument, then subcommands, and files when the command has neither.
  s += "  if [[ $PREFIX == -* ]]; then\n";
  s += "    compadd -- $options\n";
  s += "  elif (( ${#arguments} )); then\n";
  s += "    compadd -- $arguments\n";
  s += "  elif (( ${#subcommands} )); then\n";
  s += "    _describe command subcommands\n";
  s += "  else\n    _files\n  fi\n";
  s += "}\n";
  s += "compdef _" + name + " " + name + "\n";
  return s;
}

}  // namespace

std::string completionScript(const CLI::App& app, const std::string& shell, const CompletionHints& hints) {
  std::vector<std::string> globals, globalFiles;
  namesOf(app, globals, globalFiles);
  std::vector<Command> commands;
  collect(app, "", commands);
  for (Command& c : commands) {
    const auto used = hints.globals.find(c.path);
    // A command listed with no names gets no global options, while a command that is not listed
    // gets them all.
    c.globals = used == hints.globals.end() ? globals : globalNames(app, used->second);
    const auto words = hints.arguments.find(c.path);
    if (words != hints.arguments.end()) c.arguments = words->second;
  }
  std::vector<ValueOption> values;
  for (const auto& [option, words] : hints.values) {
    std::vector<std::string> names = once(namesOfOption(app, option));
    // An option found nowhere in the command tree is dropped, as it would leave a case arm without
    // a pattern.
    if (!names.empty()) values.push_back(ValueOption{names, words});
  }
  const std::string name = app.get_name();
  const std::vector<std::string> ports = portOptions(app);
  if (shell == "bash") return bash(name, globals, globalFiles, ports, commands, values);
  if (shell == "zsh") return zsh(name, globals, globalFiles, ports, commands, values);
  return std::string();
}

}  // namespace cli
