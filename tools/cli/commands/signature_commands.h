// Checks that an image is the one released: its SHA-256 against the one expected, and a
// detached signature (IMAGE.sig) against a public key. 'image sign' and 'image verify',
// and the checks upgrade and flash make before the device is touched.
#pragma once
#include <string>
#include <string_view>

#include "global_options.h"
#include "json.h"
#include "views/progress_view.h"
#include "results.h"

namespace cli {

// The environment variable that makes upgrade and flash require a signature: the path of
// the public key (as --require-signature).
constexpr const char* kRequireSignatureVariable = "F28UP_REQUIRE_SIGNATURE";
// The signature of IMAGE is IMAGE.sig unless a file is named.
constexpr const char* kSignatureSuffix = ".sig";

struct SignatureOptions {
  std::string image;
  std::string key;        // sign: the private key (PEM); verify: the public key (PEM or DER)
  std::string signature;  // the signature file; "" for IMAGE.sig
};

int runImageSign(MessageRelay& relay, const GlobalOptions& g, const SignatureOptions& o);
int runImageVerify(MessageRelay& relay, const GlobalOptions& g, const SignatureOptions& o);

// The signature file of an image: the one named, else IMAGE.sig.
std::string signatureFileOf(const std::string& image, const std::string& named);

// 64 hexadecimal digits, either case, to lower case; false for anything else.
bool parseSha256Text(const std::string& text, std::string& lower);
// Whether the image's SHA-256 (sha, lower case; "" when unknown) is the one expected (lower
// case). Adds expected_sha256 to the report; false with the failure (exit 9).
bool checkExpectedSha256(const std::string& expected, const std::string& sha, const std::string& image,
                         JsonObject& json, Explanation& failure);

// Checks the signature of an image over content, the bytes read from it, with the public
// key in publicKeyFile. Adds signature, signature_file, signature_key and
// signature_key_sha256 to the report; verifiedBy: the key in a few words, for people.
// false with the failure: exit 9 (class signature) for a signature that is missing,
// malformed or does not verify and for a key that is refused; exit 10 when the key file
// cannot be read.
bool checkImageSignature(std::string_view content, const std::string& image, const std::string& signatureFile,
                         const std::string& publicKeyFile, JsonObject& json, std::string& verifiedBy,
                         Explanation& failure);

}  // namespace cli
