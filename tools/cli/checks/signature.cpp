// Which keys the tool takes, and a check of a signature on any platform; the
// cryptography itself is the system's (signature_openssl.cpp, signature_cng.cpp).
#include "checks/signature.h"

#include "platform/platform.h"

namespace cli {

// platform.h's hexadecimal form of each platform's sha256Digest().
bool sha256Hex(std::string_view bytes, std::string& hex) {
  unsigned char digest[32];
  if (!sha256Digest(bytes, digest)) return false;
  static const char kDigits[] = "0123456789abcdef";
  hex.clear();
  for (unsigned char b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0F];
  }
  return true;
}

std::string keyDescription(const KeyFacts& facts) {
  switch (facts.kind) {
    case KeyFacts::Kind::Ec: return "ECDSA " + (facts.curve.empty() ? std::string("unknown curve") : facts.curve);
    case KeyFacts::Kind::Rsa: return "RSA " + std::to_string(facts.bits);
    case KeyFacts::Kind::Unknown: break;
  }
  return "a key of another kind";
}

bool keyAcceptable(const KeyFacts& facts, std::string& problem) {
  switch (facts.kind) {
    case KeyFacts::Kind::Ec:
      if (facts.curve == "P-256") return true;
      problem = "the key is " + keyDescription(facts) + ": the tool takes ECDSA keys on P-256 (prime256v1) alone";
      return false;
    case KeyFacts::Kind::Rsa:
      if (facts.bits >= kSmallestRsaBits) return true;
      problem = "the key is " + keyDescription(facts) + ", too small: RSA keys need " +
                std::to_string(kSmallestRsaBits) + " bits or more (better: ECDSA P-256)";
      return false;
    case KeyFacts::Kind::Unknown: break;
  }
  problem = "the key is neither ECDSA nor RSA: the tool takes ECDSA P-256 keys (or RSA of " +
            std::to_string(kSmallestRsaBits) + " bits or more)";
  return false;
}

bool isPrivateKeyText(std::string_view text) {
  // "-----BEGIN PRIVATE KEY-----", "... EC PRIVATE KEY", "... RSA PRIVATE KEY",
  // "... ENCRYPTED PRIVATE KEY": a label that ends in PRIVATE KEY.
  const std::size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return false;
  const std::size_t end = text.find("-----", begin + 11);
  if (end == std::string_view::npos) return false;
  const std::string_view label = text.substr(begin + 11, end - begin - 11);
  constexpr std::string_view kPrivate = "PRIVATE KEY";
  return label.size() >= kPrivate.size() && label.substr(label.size() - kPrivate.size()) == kPrivate;
}

SignatureCheck verifySignature(std::string_view data, std::string_view publicKey, std::string_view signature) {
  SignatureCheck check;
  if (isPrivateKeyText(publicKey)) {
    check.privateKey = true;
    check.problem = "it is a private key, not the public key: the check takes the public key that belongs to it";
    check.verdict = SignatureVerdict::KeyRefused;
    return check;
  }
  PublicKey key;
  if (!key.load(publicKey, check.problem)) {
    check.key = key.facts();
    check.verdict = SignatureVerdict::KeyRefused;
    return check;
  }
  check.key = key.facts();
  if (!keyAcceptable(check.key, check.problem)) {
    check.verdict = SignatureVerdict::KeyRefused;
    return check;
  }
  if (signature.empty()) {
    check.problem = "the signature is empty";
    check.verdict = SignatureVerdict::Malformed;
    return check;
  }
  check.verdict = key.verify(data, signature, check.problem);
  if (check.verdict == SignatureVerdict::Verified) check.problem.clear();
  return check;
}

}  // namespace cli
