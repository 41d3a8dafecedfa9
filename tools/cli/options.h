// Reading the command line's values: bit rates, passwords, keys, and keeping secrets
// out of every message.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "global_options.h"
#include "views/progress_mode.h"

namespace cli {

// A bit rate of the table: "115200" -> index 10; false for anything else ("10" too).
bool parseBitRate(const std::string& text, int& index);
// A table index: "0" to "10".
bool parseBaudIndex(const std::string& text, int& index);
// The bit rate of the run: -b RATE, --baud-index N, else $F28UP_BAUD (a rate), else
// 115200; origin: which of them. false with the problem (and a hint) for a value that is
// neither, or both given.
bool chooseBaud(const std::string& rate, const std::string& tableIndex, const char* environment, int& index,
                std::string& problem, std::string& hint, Origin* origin = nullptr);
long bitRateOf(int index);

// A CSM password given by the user: exactly 32 hexadecimal characters.
bool isPasswordText(const std::string& text);

// The most of a key file or a password file that is read: a few lines of text.
constexpr std::size_t kSmallFileLimit = 64 * 1024;
// The most of a password map: thousands of ports.
constexpr std::size_t kMapFileLimit = 4 * 1024 * 1024;

// The first line of a regular file, without its line end (for --key-file, --password-file).
bool readFirstLine(const std::string& path, std::string& line, std::string& reason);

// The standard input's name for --password-file and --key-file.
constexpr const char* kStandardInput = "-";
// The first line of the file, or of standard input for "-" (prompting with prompt on a
// terminal): for --password-file and --key-file.
bool readSecretFrom(const std::string& file, const char* prompt, std::string& line, std::string& reason);

// The secret options given on the command line, in the order given ("--password",
// "--key"): each gets a warning, since other users of the system can read a command line.
std::vector<std::string> secretsOnTheCommandLine(const std::vector<std::string>& args);
// Overwrites the values of the secret options in the process's own arguments, so that
// the process list shows them no longer.
void hideSecretArguments(int argc, char** argv);

// The command the user probably meant by a word of the command line that is none: one
// within two edits of a command's name, or the start (3 letters or more) of one name
// alone; "" for none. commands: "upgrade", ..., "image info".
// word: the word of the command line it was made for.
std::string suggestCommand(const std::vector<std::string>& args, const std::vector<std::string>& commands,
                           std::string* word = nullptr);

// Replaces every value given to a secret option (--password, --key) found in text.
std::string redactSecrets(const std::string& text, const std::vector<std::string>& args);

// The progress display the options ask for (auto: a bar on a terminal).
ProgressMode progressMode(const GlobalOptions& g);

}  // namespace cli
