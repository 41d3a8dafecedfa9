// f28upgrade: every step of a firmware upgrade, the whole upgrade with a progress
// bar, and tools for image files, on one command line.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_support.h"
#include "completions.h"
#include "platform/console.h"
#include "f28tool.h"
#include "commands/device_commands.h"
#include "f28upgrade.h"
#include "global_options.h"
#include "commands/image_commands.h"
#include "platform/platform.h"
#include "json.h"
#include "options.h"
#include "views/progress_view.h"
#include "results.h"
#include "commands/signature_commands.h"

namespace {

using namespace cli;

// The words of the options that take one of a few, for the parser's checks and for the
// completions alike.
const std::vector<std::string> kProgressModes = {"auto", "bar", "plain", "none"};
const std::vector<std::string> kAddressings = {"auto", "byte", "word"};
const std::vector<std::string> kSectorLetters = {"A", "B", "C", "D", "E", "F", "G", "H"};
const std::vector<std::string> kShells = {"bash", "zsh"};

std::string footer() {
  return "\n" + exitStatusTable() + exitSeverityText() +
         "\nThe library's own messages go to standard output when it is no terminal (-v: on a\n"
         "terminal too; -q: never; --log FILE: to a file); the tool's errors and the progress (a\n"
         "bar on a terminal, plain lines otherwise) go to standard error. With --json standard\n"
         "output holds the one-line JSON report alone; --json-file FILE writes it to a file.\n"
         "Passwords and keys are never printed. Ctrl-C stops the run between two frames and\n"
         "says where the device was left (exit 11); a second Ctrl-C ends the tool at once.\n"
         "\nWith several ports the device commands run on all of them at once: one progress row\n"
         "a port, the library's messages held and written after the run under each port's name,\n"
         "then a summary table; the JSON report adds 'ports', one report a port.\n"
         "\nExamples:\n"
         "  f28upgrade -p /dev/ttyUSB0 upgrade firmware.img\n"
         "  f28upgrade -p COM3 -b 57600 version\n"
         "  f28upgrade -p COM3 upgrade firmware.img --password-file - --expect-version 2.3.4\n"
         "  f28upgrade -p COM3,COM4,COM5 upgrade --image firmware.img --password-map bench.txt\n"
         "  f28upgrade image info firmware.img\n"
         "  f28upgrade -p COM3 upgrade firmware.img --require-signature release-pub.pem\n";
}

// Every command's name, as typed ("image info"), for suggestions.
std::vector<std::string> commandNames(const CLI::App& app, const std::string& prefix = "") {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_group().empty()) continue;
    const std::string name = prefix.empty() ? sub->get_name() : prefix + " " + sub->get_name();
    names.push_back(name);
    for (const std::string& n : commandNames(*sub, name)) names.push_back(n);
  }
  return names;
}

// The global options a command uses, for the end of its help, from their definitions.
std::string globalsFooter(const CLI::App& app, const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::size_t width = 0;
  for (const std::string& name : names) {
    const CLI::Option* o = app.get_option_no_throw(name);
    if (o == nullptr) continue;
    std::string left = o->get_name(false, true);
    const std::string type = o->get_type_name();
    if (o->get_type_size() != 0 && !type.empty()) left += " " + type;
    width = std::max(width, left.size());
    rows.emplace_back(left, o->get_description());
  }
  std::string text = "Global options (before or after the command):\n";
  for (const auto& r : rows) text += "  " + r.first + std::string(width + 2 - r.first.size(), ' ') + r.second + "\n";
  return text + "\nThe exit statuses: 'f28upgrade --help'.\n";
}

// upgrade's and flash's checks that the image is the one released: each command's own
// options, so that the one not run never writes the other's values. The variable is
// read by settleVariables, not by the parser (which reads it for every command).
void addReleaseChecks(CLI::App* command, UpgradeOptions& up) {
  command->add_option("--expect-sha256", up.expectSha256, "refuse the image unless its file has this SHA-256")
      ->type_name("HEX64");
  command->add_option("--require-signature", up.requireSignature,
                      "refuse the image unless its signature (IMAGE.sig) verifies with this public key; or "
                      "$" + std::string(kRequireSignatureVariable))
      ->type_name("FILE");
  command->add_option("--signature", up.signature, "with --require-signature: the signature file (default IMAGE.sig)")
      ->type_name("FILE");
}

int parseFailureStatus(const std::vector<std::string>& args, std::string message,
                       const std::vector<std::string>& commands = {}) {
  std::string typed;
  const std::string meant = commands.empty() ? std::string() : suggestCommand(args, commands, &typed);
  if (!meant.empty()) message = "'" + typed + "' is no command; did you mean 'f28upgrade " + meant + "'?";
  emit(Stream::Err, "f28upgrade: " + redactSecrets(message, args) +
                        "\nRun 'f28upgrade --help' for the commands and options.\n");
  for (const std::string& a : args) {
    if (a == "--json") {
      JsonObject o;
      o.add("tool", "f28upgrade").add("result", "failed").addNull("code").add("exit", static_cast<int>(kExitUsage))
          .add("class", "usage").add("explanation", redactSecrets(message, args));
      emit(Stream::Out, o.str() + "\n");
      break;
    }
  }
  return kExitUsage;
}

// What the parser and the option structures keep of the secrets given: wiped when the
// run ends, however it ends.
struct SecretCopies {
  std::vector<std::string>& args;
  GlobalOptions& g;
  UpgradeOptions& up;
  UnlockOptions& unlock;
  std::vector<CLI::Option*> parsed;
  ~SecretCopies() {
    for (std::string& a : args) f28tool::wipeString(a);
    f28tool::wipeString(g.key);
    f28tool::wipeString(up.password);
    f28tool::wipeString(unlock.password);
    for (CLI::Option* o : parsed) {
      if (o == nullptr) continue;
      // The parser's own copies of the values.
      for (std::string& r : const_cast<CLI::results_t&>(o->results())) f28tool::wipeString(r);
    }
  }
};

// The command line: every option's value and every command, as the parser fills them.
struct CommandLine {
  GlobalOptions g;
  UpgradeOptions up;     // upgrade's
  UpgradeOptions flash;  // flash's
  UnlockOptions unlock;
  EraseOptions erase;
  ImageOptions info, decode, encode;
  SignatureOptions signing, verifying;
  std::string upgradeImage, flashImage, flashImageOption;  // IMAGE, as an argument or by --image
  std::string shell;                                        // of the hidden completions command
  CompletionHints completions;  // what the completion scripts take beyond the definitions

  CLI::App app{"f28upgrade " + std::string(f28tool::version()) +
               ": firmware upgrade of a TMS320F28335 field device over RS-232"};
  CLI::App* cUpgrade = nullptr;
  CLI::App* cTest = nullptr;
  CLI::App* cVersion = nullptr;
  CLI::App* cStop = nullptr;
  CLI::App* cEnter = nullptr;
  CLI::App* cUnlock = nullptr;
  CLI::App* cErase = nullptr;
  CLI::App* cFlash = nullptr;
  CLI::App* cStart = nullptr;
  CLI::App* cImage = nullptr;
  CLI::App* cInfo = nullptr;
  CLI::App* cDecode = nullptr;
  CLI::App* cEncode = nullptr;
  CLI::App* cSign = nullptr;
  CLI::App* cVerify = nullptr;
  CLI::App* cPorts = nullptr;
  CLI::App* cCompletions = nullptr;
};

void defineGlobalOptions(CommandLine& c) {
  c.app.name("f28upgrade");
  c.app.require_subcommand(1);
  c.app.fallthrough();
  // Paths such as /dev/ttyUSB0 or /tmp/fw.img are never options, on Windows too.
  c.app.allow_windows_style_options(false);
  c.app.set_version_flag("--version", std::string(f28tool::version()));
  c.app.add_option("-p,--port", c.g.port,
                 "serial port: COM3 (Windows), /dev/ttyUSB0 (Linux); or $F28UP_PORT. Give it again, or a "
                 "comma list, to run on several ports at once")
      ->allow_extra_args(false)
      ->type_name("PORT[,PORT...]");
  c.app.add_option("-b,--baud", c.g.baud,
                 "bit rate: 300 600 1200 2400 4800 9600 14400 19200 38400 57600 115200 (default 115200, or "
                 "$F28UP_BAUD)")
      ->type_name("RATE");
  c.app.add_option("--baud-index", c.g.baudIndex, "the library's table index of the bit rate instead: 0 (300) to 10 (115200)")
      ->type_name("N");
  c.app.add_flag("-q,--quiet", c.g.quiet, "errors only: no progress, no notes, no library messages (a command's output stays)");
  c.app.add_flag("-v,--verbose", c.g.verbose,
               "relay the library's messages on a terminal too (they are relayed when standard output is no "
               "terminal; with --json to standard error)");
  c.app.add_option("--log", c.g.log, "append the library's messages to this file (and show them only with -v)")
      ->type_name("FILE");
  c.app.add_flag("--json", c.g.json, "the one-line JSON report on standard output, and nothing else there");
  c.app.add_option("--json-file", c.g.jsonFile, "write the JSON report to this file")->type_name("FILE");
  c.app.add_option("--key", c.g.key, "image key for this run: 16 characters (prefer --key-file)")->type_name("KEY");
  c.app.add_option("--key-file", c.g.keyFile, "read the image key from the first line of this file (- : standard input)")
      ->type_name("FILE");
  c.app.add_option("--progress", c.g.progress, "auto (a bar on a terminal), bar, plain or none")
      ->check(CLI::IsMember(kProgressModes))
      ->type_name("MODE")
      ->capture_default_str();
}

void defineUpgrade(CommandLine& c) {
  c.cUpgrade = c.app.add_subcommand("upgrade", "the whole upgrade: wake the loader, unlock, erase, program, start");
  c.cUpgrade->add_option("image", c.upgradeImage,
                         "image file (or --image); without one, " + std::string(kDefaultImage) +
                             " in the current folder: the default image's name, an enciphered image like any .img "
                             "despite its .hex");
  c.cUpgrade->add_option("-i,--image", c.up.image, "image file (default: as above)")->type_name("FILE");
  c.cUpgrade->add_option("--password", c.up.password,
                         "CSM password, 32 hex characters (default: the image's password line)")
      ->type_name("HEX32");
  c.cUpgrade->add_option("--password-file", c.up.passwordFile,
                       "read the CSM password from the first line of this file (- : standard input)")
      ->type_name("FILE");
  c.cUpgrade->add_option("--password-map", c.up.passwordMap, "per-port CSM passwords: 'PORT PASSWORD' lines of this file")
      ->type_name("FILE");
  c.cUpgrade->add_option("--expect-version", c.up.expectVersion,
                       "after the update, wait for the application and check that it runs this version (2.3.4); "
                       "reading it stops the application's sampling")
      ->type_name("D0.D1.D2");
  c.cUpgrade->add_flag("--force", c.up.force, "program records outside the flash (0x300000-0x33FFFF) all the same");
  c.cUpgrade->add_flag("--allow-permanent-lock", c.up.allowPermanentLock,
                     "program an all-zero CSM password, which locks the device for good");
  c.cUpgrade->add_option("--restart-wait", c.up.restartWait,
                       "with --expect-version: how long the application may take to answer after the update")
      ->check(CLI::Range(0.0, 600.0))
      ->type_name("SECONDS")
      ->capture_default_str();
  addReleaseChecks(c.cUpgrade, c.up);
}

// Each step of an upgrade on its own, and flash.
void defineDeviceSteps(CommandLine& c) {
  c.cTest = c.app.add_subcommand("test", "ask the upgrade loader whether it runs");
  c.cVersion = c.app.add_subcommand("version", "read the application's version (D0.D1.D2); this stops its sampling");
  c.cStop = c.app.add_subcommand("stop", "tell the application to stop sampling");
  c.cEnter = c.app.add_subcommand("enter", "tell the application to hand over to its upgrade loader");
  c.cUnlock = c.app.add_subcommand("unlock", "unlock the code security module (default: the library's default password)");
  c.cUnlock->add_option("--password", c.unlock.password, "CSM password, 32 hex characters")->type_name("HEX32");
  c.cUnlock->add_option("--password-file", c.unlock.passwordFile,
                      "read the CSM password from the first line of this file (- : standard input)")
      ->type_name("FILE");
  c.cUnlock->add_option("--password-map", c.unlock.passwordMap, "per-port CSM passwords: 'PORT PASSWORD' lines of this file")
      ->type_name("FILE");
  c.cUnlock->add_option("--image", c.unlock.image, "take the password from this image's password line")->type_name("FILE");
  c.cErase = c.app.add_subcommand("erase", "erase flash: one sector, or the back sectors (the default)");
  c.cErase->add_option("--sector", c.erase.sector, "one sector: 0-7, or its letter A-H (A is 0); 15 is the back sectors, as --back")->type_name("K");
  c.cErase->add_flag("--back", c.erase.back, "the back sectors (selector 15), as the upgrade does");
  c.cFlash = c.app.add_subcommand("flash", "load an image and program every data record");
  c.cFlash->add_option("image", c.flashImage, "image file (or --image)");
  c.cFlash->add_option("-i,--image", c.flashImageOption, "image file")->type_name("FILE");
  addReleaseChecks(c.cFlash, c.flash);
  c.cFlash->add_flag("--force", c.flash.force, "program records outside the flash (0x300000-0x33FFFF) all the same");
  c.cFlash->add_flag("--allow-permanent-lock", c.flash.allowPermanentLock,
                   "program an all-zero CSM password, which locks the device for good");
  c.cStart = c.app.add_subcommand("start", "start the update and wait for the loader's report (about 2 min at most)");
}

void defineImageCommands(CommandLine& c) {
  c.cImage = c.app.add_subcommand("image", "image files: info, decode, encode, sign, verify");
  c.cImage->require_subcommand(1);
  c.cInfo = c.cImage->add_subcommand("info", "what an image holds, and whether it is usable (exit 9 if not)");
  c.cInfo->add_option("image", c.info.input, "image file")->required();
  c.cInfo->add_flag("--force", c.info.force, "take records outside the flash (0x300000-0x33FFFF) as usable");
  c.cInfo->add_flag("--allow-permanent-lock", c.info.allowPermanentLock, "take an all-zero CSM password as usable");
  c.cDecode = c.cImage->add_subcommand("decode", "decipher an image into plain Intel HEX");
  c.cDecode->add_option("image", c.decode.input, "image file")->required();
  c.cDecode->add_option("out", c.decode.output, "plain Intel HEX file to write")->required();
  c.cDecode->add_flag("--force", c.decode.force, "write it even when the text is not usable");
  c.cEncode = c.cImage->add_subcommand(
      "encode", "the toolchain's Intel HEX or S-records, byte- or word-addressed, into an image in the loader's form");
  c.cEncode->add_option("hex", c.encode.input, "Intel HEX or S-record file")->required();
  c.cEncode->add_option("out", c.encode.output, "image file to write")->required();
  c.cEncode->add_option("--addressing", c.encode.addressing,
                      "what the file's addresses count: byte, word, or auto (from the flash's addresses)")
      ->check(CLI::IsMember(kAddressings))
      ->type_name("MODE")
      ->capture_default_str();
  c.cEncode->add_flag("--low-byte-first", c.encode.lowByteFirst,
                    "byte-addressed input holds each word's low byte first (default: high byte first)");
  c.cEncode->add_option("--password-file", c.encode.passwordFile,
                      "the CSM password the image sets: 32 hex characters, the first line of this file (- : "
                      "standard input)")
      ->type_name("FILE");
  c.cEncode->add_flag("--keep-erased", c.encode.keepErased,
                      "keep the data records whose words are all 0xFFFF (erased flash): by default they are left out");
  c.cEncode->add_flag("--force", c.encode.force,
                    "write it even when the text is not usable or writes outside the flash");
  c.cEncode->add_flag("--allow-permanent-lock", c.encode.allowPermanentLock,
                    "let an all-zero CSM password through, which locks the device for good");
}

void defineSignatureCommands(CommandLine& c) {
  c.cSign = c.cImage->add_subcommand("sign", "sign an image file: a detached ECDSA P-256 signature (Linux)");
  c.cSign->add_option("image", c.signing.image, "image file")->required();
  c.cSign->add_option("--private-key", c.signing.key, "the signing key: PEM, unencrypted (openssl ecparam -genkey)")
      ->type_name("FILE")
      ->required();
  c.cSign->add_option("-o,--signature", c.signing.signature, "the signature file to write (default IMAGE.sig)")
      ->type_name("FILE");
  c.cVerify =
      c.cImage->add_subcommand("verify", "check an image file's signature with a public key (exit 9 if not good)");
  c.cVerify->add_option("image", c.verifying.image, "image file")->required();
  c.cVerify->add_option("--public-key", c.verifying.key, "the public key: PEM (openssl pkey -pubout) or DER")
      ->type_name("FILE")
      ->required();
  c.cVerify->add_option("--signature", c.verifying.signature, "the signature file (default IMAGE.sig)")->type_name("FILE");
}

// The ports command, the completions, and what each command's help ends with.
void defineListsAndHelp(CommandLine& c) {
  c.cPorts = c.app.add_subcommand("ports", "list the serial ports of this system");

  // The shell completion scripts, made from the definitions above.
  c.cCompletions = c.app.add_subcommand("completions", "print a shell completion script: bash or zsh");
  c.cCompletions->add_option("shell", c.shell, "bash or zsh")->required();

  // Each command's help names the global options it uses; the exit statuses and the notes
  // are the main help's alone.
  const std::vector<std::string> deviceGlobals = {"--port", "--baud", "--baud-index", "--quiet", "--verbose", "--log",
                                                  "--json", "--json-file", "--progress"};
  std::vector<std::string> streamGlobals = deviceGlobals;
  streamGlobals.insert(streamGlobals.end(), {"--key", "--key-file"});
  const std::vector<std::string> imageGlobals = {"--key", "--key-file", "--quiet", "--json", "--json-file"};
  const std::vector<std::string> listGlobals = {"--quiet", "--json", "--json-file"};
  // The same lists are what the completions offer after each command.
  const auto uses = [&c](const std::vector<CLI::App*>& subs, const std::vector<std::string>& globals) {
    for (CLI::App* sub : subs) {
      sub->footer(globalsFooter(c.app, globals));
      const std::string path = sub->get_parent() == c.cImage ? "image " + sub->get_name() : sub->get_name();
      c.completions.globals[path] = globals;
    }
  };
  uses({c.cTest, c.cVersion, c.cStop, c.cEnter, c.cErase, c.cStart}, deviceGlobals);
  uses({c.cUpgrade, c.cFlash, c.cUnlock}, streamGlobals);
  uses({c.cImage, c.cInfo, c.cDecode, c.cEncode}, imageGlobals);
  uses({c.cSign, c.cVerify, c.cPorts}, listGlobals);
  c.cCompletions->footer("");
  c.completions.globals["completions"] = {};
  c.app.footer(footer());

  std::vector<std::string> rates, indexes;
  for (int k = 0; k <= f28tool::kMaxBaudIndex; ++k) {
    rates.push_back(std::to_string(f28tool::kBitRates[static_cast<std::size_t>(k)]));
    indexes.push_back(std::to_string(k));
  }
  c.completions.values = {{"--baud", rates},           {"--baud-index", indexes}, {"--sector", kSectorLetters},
                          {"--progress", kProgressModes}, {"--addressing", kAddressings}};
  c.completions.arguments["completions"] = kShells;
}

// Parses the command line; false with the exit status when the run ends here (help,
// the version, a parse error, the completion script).
bool parse(CommandLine& c, int argc, char** argv, const std::vector<std::string>& args, int& status) {
  try {
    c.app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    status = c.app.exit(e);
    return false;
  } catch (const CLI::CallForAllHelp& e) {
    status = c.app.exit(e);
    return false;
  } catch (const CLI::CallForVersion& e) {
    status = c.app.exit(e);
    return false;
  } catch (const CLI::ParseError& e) {
    status = parseFailureStatus(args, e.what(), commandNames(c.app));
    return false;
  }
  if (c.cCompletions->parsed()) {
    const std::string script = completionScript(c.app, c.shell, c.completions);
    status = script.empty() ? parseFailureStatus(args, "completions: bash or zsh")
                            : emit(Stream::Out, script) ? kExitOk : static_cast<int>(kExitFile);
    return false;
  }
  return true;
}

// The environment variables the tool reads, and the commands that read them.
struct Variable {
  const char* name;
  bool forDevices;  // every device command; otherwise upgrade and flash alone
};
constexpr Variable kVariables[] = {{"F28UP_PORT", true}, {"F28UP_BAUD", true}, {kRequireSignatureVariable, false}};

// The first option of the command parsed (its own, or a global one) given an empty
// value, or nullptr. An empty value never stands for "none": were it taken, an empty
// --require-signature or --expect-sha256 would switch its check off.
const CLI::Option* emptyOption(const CLI::App& app) {
  for (const CLI::Option* o : app.get_options()) {
    if (o->count() == 0 || o->get_type_size() == 0) continue;
    for (const std::string& value : o->results()) {
      if (value.empty()) return o;
    }
  }
  for (const CLI::App* sub : app.get_subcommands()) {
    if (const CLI::Option* o = emptyOption(*sub)) return o;
  }
  return nullptr;
}

// Refuses an option given an empty value, and a variable the command reads that is set
// but empty (the parser passes such a variable over as if it were not set): a usage
// error before anything is read or sent. false with the exit status.
bool refuseEmptyValues(const CommandLine& c, const std::vector<std::string>& args, int& status) {
  // "--name=" with nothing after it: the parser takes the next word for its value.
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a.size() > 3 && a.compare(0, 2, "--") == 0 && a.back() == '=' && a.find('=') == a.size() - 1) {
      status = parseFailureStatus(args, "an empty value for " + a.substr(0, a.size() - 1) +
                                            " is refused: give it a value, or leave it out");
      return false;
    }
  }
  if (const CLI::Option* o = emptyOption(c.app)) {
    const std::string name = o->get_name(false, false);
    status = parseFailureStatus(args, "an empty value for " + name + " is refused: give it a value, or leave it out");
    return false;
  }
  const bool stream = c.cUpgrade->parsed() || c.cFlash->parsed();
  bool device = stream;
  for (const CLI::App* sub : {c.cTest, c.cVersion, c.cStop, c.cEnter, c.cUnlock, c.cErase, c.cStart}) {
    device = device || sub->parsed();
  }
  for (const Variable& v : kVariables) {
    const char* value = std::getenv(v.name);
    if (value == nullptr || value[0] != '\0' || !(v.forDevices ? device : stream)) continue;
    status = parseFailureStatus(args, "$" + std::string(v.name) +
                                          " is set but empty, which is refused: give it a value, or unset it");
    return false;
  }
  return true;
}

// The values of the options that also have a variable, by one rule in every command:
// the command line wins over the environment, the environment over the default; each
// value keeps where it came from, for the report.
void settleVariables(CommandLine& c) {
  const char* port = std::getenv("F28UP_PORT");
  c.g.portOrigin = originOf(!c.g.port.empty(), port);
  if (c.g.portOrigin == Origin::Environment) c.g.port = {port};
  // The bit rate is settled where it is read (chooseBaud), by the same rule.
  for (auto [command, o] : {std::pair<CLI::App*, UpgradeOptions*>{c.cUpgrade, &c.up}, {c.cFlash, &c.flash}}) {
    const char* key = std::getenv(kRequireSignatureVariable);
    o->requireSignatureOrigin = originOf(command->get_option("--require-signature")->count() > 0, key);
    if (o->requireSignatureOrigin == Origin::Environment) o->requireSignature = key;
  }
}

// Hides the secrets in the process's arguments and warns of those given there; keeps
// the key file and a password file from both reading standard input; guards the
// process's memory when the command may hold a secret. false with the exit status.
bool protectSecrets(CommandLine& c, int argc, char** argv, const std::vector<std::string>& args, int& status) {
  hideSecretArguments(argc, argv);
  if (!c.g.quiet) {
    for (const std::string& option : secretsOnTheCommandLine(args)) {
      const bool key = option == "--key";
      emit(Stream::Err, std::string("f28upgrade: warning: ") + (key ? "an image key" : "a password") +
                            " on the command line can be read by other users of this system; give " +
                            (key ? "--key-file FILE" : "--password-file FILE") + ", or " +
                            (key ? "--key-file -" : "--password-file -") + " to read it from standard input\n");
    }
  }
  if (c.g.keyFile == kStandardInput && (c.up.passwordFile == kStandardInput || c.unlock.passwordFile == kStandardInput ||
                                      c.encode.passwordFile == kStandardInput)) {
    status = parseFailureStatus(args, "only one of --key-file and --password-file can be read from standard input (-)");
    return false;
  }
  // Every command but these may hold a password, a key or a deciphered image.
  const bool noSecrets = c.cTest->parsed() || c.cVersion->parsed() || c.cStop->parsed() || c.cEnter->parsed() ||
                         c.cStart->parsed() || c.cErase->parsed() || c.cPorts->parsed();
  if (!noSecrets || !c.g.key.empty() || !c.g.keyFile.empty()) guardSecrets();
  return true;
}

// The library's messages: -v shows them, -q and --log keep them off the screen, and by
// default they are shown unless standard output is a terminal. With --json standard
// output holds the report alone: they go to standard error. false when the --log file
// does not open.
bool routeMessages(const GlobalOptions& g, MessageRelay& relay, std::unique_ptr<std::FILE, int (*)(std::FILE*)>& log) {
  if (!g.log.empty()) {
    log.reset(std::fopen(g.log.c_str(), "ab"));
    if (!log) {
      emit(Stream::Err, "f28upgrade: cannot open the --log file '" + g.log + "'\n");
      return false;
    }
  }
  const bool show = g.verbose || (!g.quiet && g.log.empty() && !stdoutIsTerminal());
  relay.route(!show ? MessageTarget::None : g.json ? MessageTarget::Err : MessageTarget::Out, log.get());
  return true;
}

// The image of upgrade and flash, as an argument or by --image: once. false with the
// exit status.
bool takeImage(CommandLine& c, const std::vector<std::string>& args, int& status) {
  if (c.cUpgrade->parsed() && !c.upgradeImage.empty()) {
    if (c.cUpgrade->get_option("--image")->count() > 0 && c.up.image != c.upgradeImage) {
      status = parseFailureStatus(args, "give the image once: upgrade IMAGE, or upgrade --image IMAGE");
      return false;
    }
    c.up.image = c.upgradeImage;
  }
  c.up.imageNamed = !c.upgradeImage.empty() || c.cUpgrade->get_option("--image")->count() > 0;
  c.flash.imageNamed = true;
  if (c.cFlash->parsed()) {
    if (!c.flashImage.empty() && !c.flashImageOption.empty() && c.flashImage != c.flashImageOption) {
      status = parseFailureStatus(args, "give the image once: flash IMAGE, or flash --image IMAGE");
      return false;
    }
    c.flash.image = !c.flashImage.empty() ? c.flashImage : c.flashImageOption;
    if (c.flash.image.empty()) {
      status = parseFailureStatus(args, "flash needs an image: flash IMAGE");
      return false;
    }
  }
  return true;
}

// Runs the command parsed.
int dispatch(CommandLine& c, MessageRelay& relay) {
  const GlobalOptions& g = c.g;
  if (c.cUpgrade->parsed()) return runStream(relay, g, true, c.up);
  if (c.cFlash->parsed()) return runStream(relay, g, false, c.flash);
  if (c.cTest->parsed()) return runStep(relay, g, {"test", Operation::Test, "test: the upgrade loader answered"}, &send_test_api);
  if (c.cVersion->parsed()) return runStep(relay, g, {"version", Operation::Version, ""}, &read_version_api);
  if (c.cStop->parsed()) return runStep(relay, g, {"stop", Operation::Stop, "stop: the application stopped sampling"}, &stop_sample_api);
  if (c.cEnter->parsed()) {
    return runStep(relay, g, {"enter", Operation::Enter, "enter: the application handed over to its upgrade loader"},
                   &enter_update_api);
  }
  if (c.cStart->parsed()) {
    return runStep(relay, g, {"start", Operation::Start, "start: the loader reported a successful update"},
                   &start_update_api, "starting the update; the loader may take up to about 2 minutes to report");
  }
  if (c.cUnlock->parsed()) return runUnlock(relay, g, c.unlock);
  if (c.cErase->parsed()) return runErase(relay, g, c.erase);
  if (c.cInfo->parsed()) return runImageInfo(relay, g, c.info);
  if (c.cDecode->parsed()) return runImageDecode(relay, g, c.decode);
  if (c.cEncode->parsed()) return runImageEncode(relay, g, c.encode);
  if (c.cSign->parsed()) return runImageSign(relay, g, c.signing);
  if (c.cVerify->parsed()) return runImageVerify(relay, g, c.verifying);
  if (c.cPorts->parsed()) return runPorts(relay, c.g);
  return kExitUsage;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine c;
  defineGlobalOptions(c);
  defineUpgrade(c);
  defineDeviceSteps(c);
  defineImageCommands(c);
  defineSignatureCommands(c);
  defineListsAndHelp(c);
  int status = kExitUsage;
  if (!parse(c, argc, argv, args, status) || !refuseEmptyValues(c, args, status)) return status;
  settleVariables(c);

  // Secrets: the copies the parser made are wiped at the end, the values in the
  // process's arguments are hidden at once, and whoever passed one on the command line
  // is told that other users can read it there.
  SecretCopies secrets{args, c.g, c.up, c.unlock, {}};
  for (CLI::Option* o : {c.app.get_option("--key"), c.cUpgrade->get_option("--password"),
                         c.cUnlock->get_option("--password")}) {
    secrets.parsed.push_back(o);
  }
  if (!protectSecrets(c, argc, argv, args, status)) return status;

  if (progressMode(c.g) == ProgressMode::Bar) prepareTerminal();
  if (c.g.quiet && c.g.verbose) return parseFailureStatus(args, "give -q or -v, not both");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> log(nullptr, &std::fclose);
  MessageRelay relay;
  if (!routeMessages(c.g, relay, log)) return kExitFile;
  if (!takeImage(c, args, status)) return status;
  return dispatch(c, relay);
}

}  // namespace

int main(int argc, char** argv) {
  openMissingStandardStreams();
  installStopHandlers();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    emitf(Stream::Err, "f28upgrade: internal error: %s\n", e.what());
  } catch (...) {
    emit(Stream::Err, "f28upgrade: internal error\n");
  }
  return kExitInternal;
}
