/*
 * Signs an image into a detached signature file, and checks an image against an expected SHA-256
 * or a signature. Both commands read the image once and then hash and sign or verify those same
 * bytes in memory, so the hash in the report and the signature speak of the same content. Results
 * travel two ways: fields go into the report's JSON as soon as they are known, and a failure comes
 * back as an Explanation. The check functions take the JSON object from their caller and print
 * nothing themselves, so a command can run them inside its own report.
 */
#include "commands/signature_commands.h"

#include <cctype>
#include <string>

#include "commands/command_support.h"
#include "platform/platform.h"
#include "options.h"
#include "report/report.h"
#include "checks/signature.h"
#include "f28tool.h"

namespace cli {
namespace {

constexpr const char* kSignatureClass = "signature";
// How to make a signature, for the hints.
constexpr const char* kSignHint =
    "sign it where it is released: 'openssl dgst -sha256 -sign KEY.pem -out IMAGE.sig IMAGE' (or "
    "'f28upgrade image sign IMAGE --private-key KEY.pem')";

// A signature is a few hundred bytes; a key file a few kilobytes.
constexpr std::size_t kSignatureFileLimit = 16 * 1024;

// The switch has no default, so a compiler that checks enums can point out a verdict added later.
// Until it gets a case, such a value leaves the switch and reads as "failed", just as Failed does.
// The words end up in the report's signature field, so changing one changes the output.
const char* verdictWord(SignatureVerdict v) {
  switch (v) {
    case SignatureVerdict::Verified: return "verified";
    case SignatureVerdict::Mismatch: return "mismatch";
    case SignatureVerdict::KeyRefused: return "key-refused";
    case SignatureVerdict::Malformed: return "malformed";
    case SignatureVerdict::Failed: break;
  }
  return "failed";
}

// The key in the report, and in a few words for people ("ECDSA P-256 key 3f2a...");
// its fingerprint is the SHA-256 of its SubjectPublicKeyInfo (DER), as
// 'openssl pkey -pubin -in PUB.pem -outform DER | sha256sum' shows it.
std::string addKey(const KeyFacts& key, JsonObject& json) {
  // Without DER bytes there is nothing to fingerprint: neither key field is added and the caller
  // gets an empty text.
  if (key.der.empty()) return std::string();
  json.add("signature_key", keyDescription(key));
  std::string fingerprint;
  if (!sha256Hex(key.der, fingerprint)) return keyDescription(key) + " key";
  json.add("signature_key_sha256", fingerprint);
  // The report holds all 64 digits of the fingerprint; the text for people stops after the first
  // 16.
  return keyDescription(key) + " key " + fingerprint.substr(0, 16) + "...";
}

}  // namespace

// The suffix is appended to the whole name and replaces no extension: app.hex gives app.hex.sig.
// Signing and verifying both come through here, so the file one writes by default is the file the
// other looks for.
std::string signatureFileOf(const std::string& image, const std::string& named) {
  return named.empty() ? image + kSignatureSuffix : named;
}

// lower is written only after all 64 characters have passed, so on false the caller's value is
// untouched. The lower case matters because checkExpectedSha256 compares the two texts exactly.
bool parseSha256Text(const std::string& text, std::string& lower) {
  if (text.size() != 64) return false;
  std::string out;
  for (char c : text) {
    // The cast is needed because the ctype functions are undefined for negative values, which a
    // plain char above 0x7F can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  lower = out;
  return true;
}

bool checkExpectedSha256(const std::string& expected, const std::string& sha, const std::string& image,
                         JsonObject& json, Explanation& failure) {
  json.add("expected_sha256", expected);
  // An empty sha is refused even if expected were empty too, so a hash that could not be computed
  // never counts as a match.
  if (!sha.empty() && sha == expected) return true;
  failure = toolFailure(kExitImage, "image",
                        "the image '" + image + "' is not the one expected: its SHA-256 is " +
                            (sha.empty() ? std::string("unknown") : sha) + ", not " + expected,
                        "is it the released file?");
  return false;
}

// Reads the key, then the signature, then verifies, and stops at the first failure. Whichever way
// it ends, the signature field is added once: no-key, missing, malformed, or the word for the
// verdict. verifiedBy is written on success alone.
bool checkImageSignature(std::string_view content, const std::string& image, const std::string& signatureFile,
                         const std::string& publicKeyFile, JsonObject& json, std::string& verifiedBy,
                         Explanation& failure) {
  json.add("signature_file", signatureFile);
  std::string key, reason;
  if (!readSmallFile(publicKeyFile, kSmallFileLimit, key, reason)) {
    json.add("signature", "no-key");
    failure = toolFailure(kExitFile, "file", "the public key cannot be read: " + reason,
                          "name the public key (PEM) of the signing key: 'openssl pkey -in KEY.pem -pubout -out "
                          "PUB.pem'");
    return false;
  }
  FileRead read;
  if (!readRegularFile(signatureFile, kSignatureFileLimit, read, reason)) {
    json.add("signature", "missing");
    failure = toolFailure(kExitImage, kSignatureClass,
                          "the image '" + image + "' is not signed: its signature cannot be read: " + reason,
                          kSignHint);
    return false;
  }
  // An overlong file still reads successfully and is flagged by longer(), which lets it be
  // reported as malformed rather than missing.
  if (read.longer()) {
    json.add("signature", "malformed");
    failure = toolFailure(kExitImage, kSignatureClass,
                          "the signature file '" + signatureFile + "' is far too long for a signature",
                          kSignHint);
    return false;
  }
  const SignatureCheck check = verifySignature(content, key, read.content);
  json.add("signature", verdictWord(check.verdict));
  // Added before the verdict is looked at, so that a refused signature still shows in the report
  // which key it was checked against.
  const std::string keyWords = addKey(check.key, json);
  if (check.verdict == SignatureVerdict::Verified) {
    verifiedBy = keyWords;
    return true;
  }
  const bool keyFault = check.verdict == SignatureVerdict::KeyRefused;
  // The hint is chosen in order: a private key handed in by mistake comes first, whatever the
  // verdict, then a key of the wrong kind, and last a signature that does not fit the image.
  failure = toolFailure(kExitImage, kSignatureClass,
                        keyFault ? "the public key '" + publicKeyFile + "' is refused: " + check.problem
                                 : "the signature of '" + image + "' is refused: " + check.problem,
                        check.privateKey
                            ? "give the public key: 'openssl pkey -in " + publicKeyFile +
                                  " -pubout -out PUB.pem' makes it (the private key stays with whoever signs)"
                        : keyFault ? std::string("make an ECDSA P-256 key pair: 'openssl ecparam -name prime256v1 "
                                                 "-genkey -noout -out KEY.pem'")
                                 : std::string("is it the released image, and its signature '") + signatureFile +
                                       "' made with the key that belongs to this public key?");
  return false;
}

int runImageSign(MessageRelay& relay, const GlobalOptions& g, const SignatureOptions& o) {
  Report report(g, relay, "image sign");
  report.json().add("image", o.image);
  const std::string noSigning = whyNoSigning();
  if (!noSigning.empty()) return report.fail(toolFailure(kExitUsage, "usage", noSigning));
  Explanation failure;
  std::string content;
  if (!readImageFile(o.image, content, failure)) return report.fail(failure);
  std::string sha;
  // A failed hash only leaves the field out. Signing goes on, since signData works from the
  // content and not from this text.
  if (sha256Hex(content, sha)) report.json().add("image_sha256", sha);
  std::string privateKey, reason;
  // Set up before the key is read, so that the early return on a failed read wipes whatever had
  // arrived by then.
  WipeOnExit wipeKey(privateKey);
  if (!readSmallFile(o.key, kSmallFileLimit, privateKey, reason)) {
    return report.fail(toolFailure(kExitFile, "file", "the private key cannot be read: " + reason));
  }
  std::string signature, problem;
  KeyFacts key;
  const bool signedIt = signData(content, privateKey, signature, key, problem);
  // Wiped here and not just at the return, so the private key is gone from this string before the
  // signature file is written.
  f28tool::wipeString(privateKey);
  addKey(key, report.json());
  if (!signedIt) {
    return report.fail(toolFailure(kExitUsage, "usage", "the image cannot be signed: " + problem,
                                   "make an ECDSA P-256 key: 'openssl ecparam -name prime256v1 -genkey -noout -out "
                                   "KEY.pem'"));
  }
  const std::string out = signatureFileOf(o.image, o.signature);
  if (!writeOutputFile(out, signature, false, reason)) return report.fail(toolFailure(kExitFile, "file", reason));
  report.json().add("signature_file", out);
  return report.succeed("signed", "image sign: " + o.image + " signed with the " + keyDescription(key) +
                                      " key; the signature is in " + out);
}

int runImageVerify(MessageRelay& relay, const GlobalOptions& g, const SignatureOptions& o) {
  Report report(g, relay, "image verify");
  report.json().add("image", o.image);
  Explanation failure;
  std::string content;
  if (!readImageFile(o.image, content, failure)) return report.fail(failure);
  std::string sha;
  if (sha256Hex(content, sha)) report.json().add("image_sha256", sha);
  const std::string signatureFile = signatureFileOf(o.image, o.signature);
  std::string verifiedBy;
  if (!checkImageSignature(content, o.image, signatureFile, o.key, report.json(), verifiedBy, failure)) {
    return report.fail(failure);
  }
  return report.succeed("verified", "image verify: the signature " + signatureFile + " of " + o.image +
                                        " is good (" + verifiedBy + ")");
}

}  // namespace cli
