// The commands that talk to the device: each step of an upgrade on its own, the whole
// upgrade, and the list of serial ports to find it on.
#pragma once
#include <string>

#include "global_options.h"
#include "views/progress_view.h"
#include "results.h"
#include "f28tool.h"

namespace cli {

// The image the library's upgraded_online() loads when no other is named.
constexpr const char* kDefaultImage = f28tool::kDefaultImageFile;

struct UpgradeOptions {
  std::string image = kDefaultImage;
  bool imageNamed = false;  // given on the command line (else the default image's name)
  std::string password;
  std::string passwordFile;
  std::string passwordMap;  // per-port passwords: "PORT PASSWORD" lines
  std::string expectVersion;  // "2.3.4": after the upgrade, the version the device must run
  double restartWait = 10;    // how long the application may take to answer after the update
  std::string expectSha256;   // the image file's SHA-256 it must have (64 hex digits)
  std::string requireSignature;  // the public key the image's signature must verify with
  Origin requireSignatureOrigin = Origin::Default;  // --require-signature, or $F28UP_REQUIRE_SIGNATURE
  std::string signature;      // the signature file ("": IMAGE.sig)
  bool force = false;               // program records outside the flash all the same
  bool allowPermanentLock = false;  // program an all-zero CSM password all the same
};

struct UnlockOptions {
  std::string password;
  std::string passwordFile;
  std::string passwordMap;
  std::string image;
};

struct EraseOptions {
  std::string sector;  // --sector: 0-7 or A-H (A is 0, at the top of the flash); "" for none
  bool back = false;
};

// A step that is one library call on the port and bit rate alone.
struct Step {
  const char* command;
  Operation op;
  const char* success;  // the line for people (version: made from the version read)
};

// Each runs on every port named (one thread a port when there are several).
// note: printed before the call unless quiet (a step that takes long says so).
int runStep(MessageRelay& relay, const GlobalOptions& g, const Step& step, int (*call)(const char*, int),
            const char* note = nullptr);
int runErase(MessageRelay& relay, const GlobalOptions& g, const EraseOptions& o);
int runUnlock(MessageRelay& relay, const GlobalOptions& g, const UnlockOptions& o);
// Streams through send_app_api (flash) or runs the whole upgrade, with progress.
int runStream(MessageRelay& relay, const GlobalOptions& g, bool whole, const UpgradeOptions& o);
int runPorts(MessageRelay& relay, const GlobalOptions& g);

}  // namespace cli
