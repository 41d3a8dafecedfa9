// f28upgrade: every step of a firmware upgrade, the whole upgrade with a progress
// bar, and tools for image files, on one command line.
#include <CLI/CLI.hpp>

#include <cstdio>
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
#include "report/json.h"
#include "options.h"
#include "views/progress_view.h"
#include "report/results.h"
#include "commands/signature_commands.h"

namespace {

using namespace cli;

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

// upgrade's and flash's checks that the image is the one released.
void addReleaseChecks(CLI::App* command, UpgradeOptions& up) {
  command->add_option("--expect-sha256", up.expectSha256, "refuse the image unless its file has this SHA-256")
      ->type_name("HEX64");
  command->add_option("--require-signature", up.requireSignature,
                      "refuse the image unless its signature (IMAGE.sig) verifies with this public key; or "
                      "$" + std::string(kRequireSignatureVariable))
      ->envname(kRequireSignatureVariable)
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

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  GlobalOptions g;
  UpgradeOptions up;
  UnlockOptions unlock;
  EraseOptions erase;
  ImageOptions info, decode, encode;
  SignatureOptions signing, verifying;

  CLI::App app{"f28upgrade " + std::string(f28tool::version()) +
               ": firmware upgrade of a TMS320F28335 field device over RS-232"};
  app.name("f28upgrade");
  app.require_subcommand(1);
  app.fallthrough();
  // Paths such as /dev/ttyUSB0 or /tmp/fw.img are never options, on Windows too.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", std::string(f28tool::version()));
  app.add_option("-p,--port", g.port,
                 "serial port: COM3 (Windows), /dev/ttyUSB0 (Linux); or $F28UP_PORT. Give it again, or a "
                 "comma list, to run on several ports at once")
      ->envname("F28UP_PORT")
      ->allow_extra_args(false)
      ->type_name("PORT[,PORT...]");
  app.add_option("-b,--baud", g.baud,
                 "bit rate: 300 600 1200 2400 4800 9600 14400 19200 38400 57600 115200 (default 115200, or "
                 "$F28UP_BAUD)")
      ->type_name("RATE");
  app.add_option("--baud-index", g.baudIndex, "the library's table index of the bit rate instead: 0 (300) to 10 (115200)")
      ->type_name("N");
  app.add_flag("-q,--quiet", g.quiet, "errors only: no progress, no notes, no library messages (a command's output stays)");
  app.add_flag("-v,--verbose", g.verbose,
               "relay the library's messages on a terminal too (they are relayed when standard output is no "
               "terminal; with --json to standard error)");
  app.add_option("--log", g.log, "append the library's messages to this file (and show them only with -v)")
      ->type_name("FILE");
  app.add_flag("--json", g.json, "the one-line JSON report on standard output, and nothing else there");
  app.add_option("--json-file", g.jsonFile, "write the JSON report to this file")->type_name("FILE");
  app.add_option("--key", g.key, "image key for this run: 16 characters (prefer --key-file)")->type_name("KEY");
  app.add_option("--key-file", g.keyFile, "read the image key from the first line of this file (- : standard input)")
      ->type_name("FILE");
  app.add_option("--progress", g.progress, "auto (a bar on a terminal), bar, plain or none")
      ->check(CLI::IsMember({"auto", "bar", "plain", "none"}))
      ->type_name("MODE")
      ->capture_default_str();

  CLI::App* cUpgrade = app.add_subcommand("upgrade", "the whole upgrade: wake the loader, unlock, erase, program, start");
  std::string upgradeImage, flashImage, flashImageOption;  // IMAGE, as an argument or by --image
  cUpgrade->add_option("image", upgradeImage, "image file (or --image; default " + std::string(kDefaultImage) +
                                                  " in the current folder)");
  cUpgrade->add_option("-i,--image", up.image, "image file")->type_name("FILE")->capture_default_str();
  cUpgrade->add_option("--password", up.password, "CSM password, 32 hex characters (default: the image's)")
      ->type_name("HEX32");
  cUpgrade->add_option("--password-file", up.passwordFile,
                       "read the CSM password from the first line of this file (- : standard input)")
      ->type_name("FILE");
  cUpgrade->add_option("--password-map", up.passwordMap, "per-port CSM passwords: 'PORT PASSWORD' lines of this file")
      ->type_name("FILE");
  cUpgrade->add_option("--expect-version", up.expectVersion,
                       "after the update, wait for the application and check that it runs this version (2.3.4); "
                       "reading it stops the application's sampling")
      ->type_name("D0.D1.D2");
  cUpgrade->add_flag("--force", up.force, "program records outside the flash (0x300000-0x33FFFF) all the same");
  cUpgrade->add_flag("--allow-permanent-lock", up.allowPermanentLock,
                     "program an all-zero CSM password, which locks the device for good");
  cUpgrade->add_option("--restart-wait", up.restartWait,
                       "with --expect-version: how long the application may take to answer after the update")
      ->check(CLI::Range(0.0, 600.0))
      ->type_name("SECONDS")
      ->capture_default_str();
  addReleaseChecks(cUpgrade, up);

  CLI::App* cTest = app.add_subcommand("test", "ask the upgrade loader whether it runs");
  CLI::App* cVersion = app.add_subcommand("version", "read the application's version (D0.D1.D2); this stops its sampling");
  CLI::App* cStop = app.add_subcommand("stop", "tell the application to stop sampling");
  CLI::App* cEnter = app.add_subcommand("enter", "tell the application to hand over to its upgrade loader");
  CLI::App* cUnlock = app.add_subcommand("unlock", "unlock the code security module (default: the library's default password)");
  cUnlock->add_option("--password", unlock.password, "CSM password, 32 hex characters")->type_name("HEX32");
  cUnlock->add_option("--password-file", unlock.passwordFile,
                      "read the CSM password from the first line of this file (- : standard input)")
      ->type_name("FILE");
  cUnlock->add_option("--password-map", unlock.passwordMap, "per-port CSM passwords: 'PORT PASSWORD' lines of this file")
      ->type_name("FILE");
  cUnlock->add_option("--image", unlock.image, "take the password from this image's password line")->type_name("FILE");
  CLI::App* cErase = app.add_subcommand("erase", "erase flash: one sector, or the back sectors (the default)");
  cErase->add_option("--sector", erase.sector, "sector 0-7")->type_name("K");
  cErase->add_flag("--back", erase.back, "the back sectors (selector 15), as the upgrade does");
  CLI::App* cFlash = app.add_subcommand("flash", "load an image and program every data record");
  cFlash->add_option("image", flashImage, "image file (or --image)");
  cFlash->add_option("-i,--image", flashImageOption, "image file")->type_name("FILE");
  addReleaseChecks(cFlash, up);
  cFlash->add_flag("--force", up.force, "program records outside the flash (0x300000-0x33FFFF) all the same");
  cFlash->add_flag("--allow-permanent-lock", up.allowPermanentLock,
                   "program an all-zero CSM password, which locks the device for good");
  CLI::App* cStart = app.add_subcommand("start", "start the update and wait for the loader's report (about 2 min at most)");

  CLI::App* cImage = app.add_subcommand("image", "image files: info, decode, encode, sign, verify");
  cImage->require_subcommand(1);
  CLI::App* cInfo = cImage->add_subcommand("info", "what an image holds, and whether it is usable (exit 9 if not)");
  cInfo->add_option("image", info.input, "image file")->required();
  cInfo->add_flag("--force", info.force, "take records outside the flash (0x300000-0x33FFFF) as usable");
  cInfo->add_flag("--allow-permanent-lock", info.allowPermanentLock, "take an all-zero CSM password as usable");
  CLI::App* cDecode = cImage->add_subcommand("decode", "decipher an image into plain Intel HEX");
  cDecode->add_option("image", decode.input, "image file")->required();
  cDecode->add_option("out", decode.output, "plain Intel HEX file to write")->required();
  cDecode->add_flag("--force", decode.force, "write it even when the text is not usable");
  CLI::App* cEncode = cImage->add_subcommand(
      "encode", "the toolchain's Intel HEX or S-records, byte- or word-addressed, into an image in the loader's form");
  cEncode->add_option("hex", encode.input, "Intel HEX or S-record file")->required();
  cEncode->add_option("out", encode.output, "image file to write")->required();
  cEncode->add_option("--addressing", encode.addressing,
                      "what the file's addresses count: byte, word, or auto (from the flash's addresses)")
      ->check(CLI::IsMember({"auto", "byte", "word"}))
      ->type_name("MODE")
      ->capture_default_str();
  cEncode->add_flag("--low-byte-first", encode.lowByteFirst,
                    "byte-addressed input holds each word's low byte first (default: high byte first)");
  cEncode->add_option("--password-file", encode.passwordFile,
                      "the CSM password the image sets: 32 hex characters, the first line of this file (- : "
                      "standard input)")
      ->type_name("FILE");
  cEncode->add_flag("--force", encode.force,
                    "write it even when the text is not usable or writes outside the flash");
  cEncode->add_flag("--allow-permanent-lock", encode.allowPermanentLock,
                    "let an all-zero CSM password through, which locks the device for good");
  CLI::App* cSign = cImage->add_subcommand("sign", "sign an image file: a detached ECDSA P-256 signature (Linux)");
  cSign->add_option("image", signing.image, "image file")->required();
  cSign->add_option("--private-key", signing.key, "the signing key: PEM, unencrypted (openssl ecparam -genkey)")
      ->type_name("FILE")
      ->required();
  cSign->add_option("-o,--signature", signing.signature, "the signature file to write (default IMAGE.sig)")
      ->type_name("FILE");
  CLI::App* cVerify =
      cImage->add_subcommand("verify", "check an image file's signature with a public key (exit 9 if not good)");
  cVerify->add_option("image", verifying.image, "image file")->required();
  cVerify->add_option("--public-key", verifying.key, "the public key: PEM (openssl pkey -pubout) or DER")
      ->type_name("FILE")
      ->required();
  cVerify->add_option("--signature", verifying.signature, "the signature file (default IMAGE.sig)")->type_name("FILE");

  CLI::App* cPorts = app.add_subcommand("ports", "list the serial ports of this system");

  // Hidden: the shell completion scripts, made from the definitions above.
  std::string shell;
  CLI::App* cCompletions = app.add_subcommand("completions", "print a completion script: bash or zsh");
  cCompletions->group("");
  cCompletions->add_option("shell", shell, "bash or zsh")->required();

  // Each command's help names the global options it uses; the exit statuses and the notes
  // are the main help's alone.
  const std::vector<std::string> deviceGlobals = {"--port", "--baud", "--baud-index", "--quiet", "--verbose", "--log",
                                                  "--json", "--json-file", "--progress"};
  std::vector<std::string> streamGlobals = deviceGlobals;
  streamGlobals.insert(streamGlobals.end(), {"--key", "--key-file"});
  const std::vector<std::string> imageGlobals = {"--key", "--key-file", "--quiet", "--json", "--json-file"};
  const std::vector<std::string> listGlobals = {"--quiet", "--json", "--json-file"};
  for (CLI::App* c : {cTest, cVersion, cStop, cEnter, cErase, cStart}) c->footer(globalsFooter(app, deviceGlobals));
  for (CLI::App* c : {cUpgrade, cFlash, cUnlock}) c->footer(globalsFooter(app, streamGlobals));
  for (CLI::App* c : {cImage, cInfo, cDecode, cEncode}) c->footer(globalsFooter(app, imageGlobals));
  for (CLI::App* c : {cSign, cVerify}) c->footer(globalsFooter(app, listGlobals));
  cPorts->footer(globalsFooter(app, listGlobals));
  cCompletions->footer("");
  app.footer(footer());

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return parseFailureStatus(args, e.what(), commandNames(app));
  }
  if (cCompletions->parsed()) {
    const std::string script = completionScript(app, shell);
    if (script.empty()) return parseFailureStatus(args, "completions: bash or zsh");
    return emit(Stream::Out, script) ? kExitOk : static_cast<int>(kExitFile);
  }

  // Secrets: the copies the parser made are wiped at the end, the values in the
  // process's arguments are hidden at once, and whoever passed one on the command line
  // is told that other users can read it there.
  SecretCopies secrets{args, g, up, unlock, {}};
  for (CLI::Option* o : {app.get_option("--key"), cUpgrade->get_option("--password"), cUnlock->get_option("--password")}) {
    secrets.parsed.push_back(o);
  }
  hideSecretArguments(argc, argv);
  if (!g.quiet) {
    for (const std::string& option : secretsOnTheCommandLine(args)) {
      const bool key = option == "--key";
      emit(Stream::Err, std::string("f28upgrade: warning: ") + (key ? "an image key" : "a password") +
                            " on the command line can be read by other users of this system; give " +
                            (key ? "--key-file FILE" : "--password-file FILE") + ", or " +
                            (key ? "--key-file -" : "--password-file -") + " to read it from standard input\n");
    }
  }
  if (g.keyFile == kStandardInput && (up.passwordFile == kStandardInput || unlock.passwordFile == kStandardInput ||
                                      encode.passwordFile == kStandardInput)) {
    return parseFailureStatus(args, "only one of --key-file and --password-file can be read from standard input (-)");
  }
  // Every command but these may hold a password, a key or a deciphered image.
  const bool noSecrets = cTest->parsed() || cVersion->parsed() || cStop->parsed() || cEnter->parsed() ||
                         cStart->parsed() || cErase->parsed() || cPorts->parsed();
  if (!noSecrets || !g.key.empty() || !g.keyFile.empty()) guardSecrets();

  if (progressMode(g) == ProgressMode::Bar) prepareTerminal();
  if (g.quiet && g.verbose) return parseFailureStatus(args, "give -q or -v, not both");
  // The library's messages: -v shows them, -q and --log keep them off the screen, and by
  // default they are shown unless standard output is a terminal. With --json standard
  // output holds the report alone: they go to standard error.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> log(nullptr, &std::fclose);
  if (!g.log.empty()) {
    log.reset(std::fopen(g.log.c_str(), "ab"));
    if (!log) {
      emit(Stream::Err, "f28upgrade: cannot open the --log file '" + g.log + "'\n");
      return kExitFile;
    }
  }
  MessageRelay relay;
  const bool show = g.verbose || (!g.quiet && g.log.empty() && !stdoutIsTerminal());
  relay.route(!show ? MessageTarget::None : g.json ? MessageTarget::Err : MessageTarget::Out, log.get());

  // The image as an argument or by --image: once.
  if (cUpgrade->parsed() && !upgradeImage.empty()) {
    if (cUpgrade->get_option("--image")->count() > 0 && up.image != upgradeImage) {
      return parseFailureStatus(args, "give the image once: upgrade IMAGE, or upgrade --image IMAGE");
    }
    up.image = upgradeImage;
  }
  if (cFlash->parsed()) {
    if (!flashImage.empty() && !flashImageOption.empty() && flashImage != flashImageOption) {
      return parseFailureStatus(args, "give the image once: flash IMAGE, or flash --image IMAGE");
    }
    up.image = !flashImage.empty() ? flashImage : flashImageOption;
    if (up.image.empty()) return parseFailureStatus(args, "flash needs an image: flash IMAGE");
  }
  if (cUpgrade->parsed()) return runStream(relay, g, true, up);
  if (cFlash->parsed()) return runStream(relay, g, false, up);
  if (cTest->parsed()) return runStep(relay, g, {"test", Operation::Test, "test: the upgrade loader answered"}, &send_test_api);
  if (cVersion->parsed()) return runStep(relay, g, {"version", Operation::Version, ""}, &read_version_api);
  if (cStop->parsed()) return runStep(relay, g, {"stop", Operation::Stop, "stop: the application stopped sampling"}, &stop_sample_api);
  if (cEnter->parsed()) {
    return runStep(relay, g, {"enter", Operation::Enter, "enter: the application handed over to its upgrade loader"},
                   &enter_update_api);
  }
  if (cStart->parsed()) {
    return runStep(relay, g, {"start", Operation::Start, "start: the loader reported a successful update"},
                   &start_update_api, "starting the update; the loader may take up to about 2 minutes to report");
  }
  if (cUnlock->parsed()) return runUnlock(relay, g, unlock);
  if (cErase->parsed()) return runErase(relay, g, erase);
  if (cInfo->parsed()) return runImageInfo(relay, g, info);
  if (cDecode->parsed()) return runImageDecode(relay, g, decode);
  if (cEncode->parsed()) return runImageEncode(relay, g, encode);
  if (cSign->parsed()) return runImageSign(relay, g, signing);
  if (cVerify->parsed()) return runImageVerify(relay, g, verifying);
  if (cPorts->parsed()) return runPorts(relay, g);
  return kExitUsage;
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
