// The signature checks of the tool against keys and signatures the openssl command made:
// the same table on Linux (libcrypto) and on Windows (CNG, under Wine).
#include <gtest/gtest.h>

#include <string>

#include "checks/signature.h"
#include "commands/signature_commands.h"
#include "platform/platform.h"
#include "signature_fixtures.h"

namespace {

using cli::KeyFacts;
using cli::SignatureVerdict;

std::string bytesOf(const char* hex) {
  std::string out;
  for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
    out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
  }
  return out;
}

std::string flipped(std::string text, std::size_t at) {
  text[at] = static_cast<char>(text[at] ^ 0x01);
  return text;
}

const char* verdictName(SignatureVerdict v) {
  switch (v) {
    case SignatureVerdict::Verified: return "Verified";
    case SignatureVerdict::Mismatch: return "Mismatch";
    case SignatureVerdict::KeyRefused: return "KeyRefused";
    case SignatureVerdict::Malformed: return "Malformed";
    case SignatureVerdict::Failed: break;
  }
  return "Failed";
}

struct Case {
  const char* name;
  std::string data;
  std::string key;
  std::string signature;
  SignatureVerdict verdict;
  const char* key_words;    // keyDescription() of the key read ("" : none read)
  const char* problem_has;  // a part of the problem (for a refusal)
};

TEST(CliSignature, VerifiesWhatOpensslSignedAndRefusesEverythingElse) {
  const std::string message = fixtures::kMessage;
  const std::string a = bytesOf(fixtures::kKeyASignature);
  const std::string rsa = bytesOf(fixtures::kRsa2048Signature);
  const std::string changed = flipped(message, 5);
  const Case cases[] = {
      {"P-256, PEM key", message, fixtures::kKeyAPublic, a, SignatureVerdict::Verified, "ECDSA P-256", ""},
      {"P-256, DER key", message, bytesOf(fixtures::kKeyADer), a, SignatureVerdict::Verified, "ECDSA P-256", ""},
      {"RSA 2048", message, fixtures::kRsa2048Public, rsa, SignatureVerdict::Verified, "RSA 2048", ""},
      {"P-256, one byte of the file changed", changed, fixtures::kKeyAPublic, a, SignatureVerdict::Mismatch,
       "ECDSA P-256", "does not match"},
      {"P-256, the file one byte longer", message + "\n", fixtures::kKeyAPublic, a, SignatureVerdict::Mismatch,
       "ECDSA P-256", "does not match"},
      {"P-256, the last byte of s changed", message, fixtures::kKeyAPublic, flipped(a, a.size() - 1),
       SignatureVerdict::Mismatch, "ECDSA P-256", "does not match"},
      {"P-256, another key's signature", message, fixtures::kKeyAPublic, bytesOf(fixtures::kKeyBSignature),
       SignatureVerdict::Mismatch, "ECDSA P-256", "does not match"},
      {"P-256, the signature cut short", message, fixtures::kKeyAPublic, a.substr(0, a.size() - 3),
       SignatureVerdict::Malformed, "ECDSA P-256", "no DER ECDSA signature"},
      {"P-256, a byte after the signature", message, fixtures::kKeyAPublic, a + '\0', SignatureVerdict::Malformed,
       "ECDSA P-256", "no DER ECDSA signature"},
      {"P-256, a signature of an RSA key", message, fixtures::kKeyAPublic, rsa, SignatureVerdict::Malformed,
       "ECDSA P-256", "no DER ECDSA signature"},
      {"P-256, an empty signature", message, fixtures::kKeyAPublic, "", SignatureVerdict::Malformed, "ECDSA P-256",
       "empty"},
      {"RSA 2048, one byte of the file changed", changed, fixtures::kRsa2048Public, rsa, SignatureVerdict::Mismatch,
       "RSA 2048", "does not match"},
      {"RSA 2048, a byte of the signature changed", message, fixtures::kRsa2048Public, flipped(rsa, 100),
       SignatureVerdict::Mismatch, "RSA 2048", "does not match"},
      {"RSA 2048, an ECDSA signature", message, fixtures::kRsa2048Public, a, SignatureVerdict::Malformed, "RSA 2048",
       "71 bytes, not 256"},
      {"RSA 1024: too small", message, fixtures::kRsa1024Public, bytesOf(fixtures::kRsa1024Signature),
       SignatureVerdict::KeyRefused, "RSA 1024", "2048 bits or more"},
      {"P-384: another curve", message, fixtures::kP384Public, bytesOf(fixtures::kP384Signature),
       SignatureVerdict::KeyRefused, "ECDSA P-384", "P-256 (prime256v1) alone"},
      {"Ed25519: another algorithm", message, fixtures::kEd25519Public, a, SignatureVerdict::KeyRefused,
       "a key of another kind", "neither ECDSA nor RSA"},
      {"a private key for a public one", message, fixtures::kKeyAPrivate, a, SignatureVerdict::KeyRefused, "",
       "it is a private key, not the public key"},
      {"no key at all", message, "not a key\n", a, SignatureVerdict::KeyRefused, "", "no public key"},
      {"a PEM key cut short", message, std::string(fixtures::kKeyAPublic).substr(0, 60), a,
       SignatureVerdict::KeyRefused, "", "no public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cli::SignatureCheck check = cli::verifySignature(c.data, c.key, c.signature);
    EXPECT_STREQ(verdictName(check.verdict), verdictName(c.verdict)) << check.problem;
    if (c.key_words[0] != '\0') {
      EXPECT_EQ(cli::keyDescription(check.key), c.key_words);
    }
    if (c.verdict == SignatureVerdict::Verified) {
      EXPECT_EQ(check.problem, "");
    } else {
      EXPECT_NE(check.problem.find(c.problem_has), std::string::npos) << check.problem;
    }
  }
}

TEST(CliSignature, TheKeysFingerprintIsTheSha256OfItsDer) {
  const cli::SignatureCheck check =
      cli::verifySignature(fixtures::kMessage, fixtures::kKeyAPublic, bytesOf(fixtures::kKeyASignature));
  ASSERT_EQ(check.verdict, SignatureVerdict::Verified) << check.problem;
  EXPECT_EQ(check.key.der, bytesOf(fixtures::kKeyADer));
  std::string fingerprint;
  ASSERT_TRUE(cli::sha256Hex(check.key.der, fingerprint));
  EXPECT_EQ(fingerprint, fixtures::kKeyAFingerprint);
}

TEST(CliSignature, WhichKeysAreTaken) {
  struct Row {
    KeyFacts::Kind kind;
    const char* curve;
    int bits;
    bool taken;
  };
  const Row rows[] = {
      {KeyFacts::Kind::Ec, "P-256", 0, true},     {KeyFacts::Kind::Ec, "P-384", 0, false},
      {KeyFacts::Kind::Ec, "", 0, false},         {KeyFacts::Kind::Rsa, "", 2048, true},
      {KeyFacts::Kind::Rsa, "", 4096, true},      {KeyFacts::Kind::Rsa, "", 2047, false},
      {KeyFacts::Kind::Rsa, "", 1024, false},     {KeyFacts::Kind::Unknown, "", 4096, false},
  };
  for (const Row& r : rows) {
    KeyFacts facts;
    facts.kind = r.kind;
    facts.curve = r.curve;
    facts.bits = r.bits;
    std::string problem;
    SCOPED_TRACE(cli::keyDescription(facts));
    EXPECT_EQ(cli::keyAcceptable(facts, problem), r.taken);
    EXPECT_EQ(problem.empty(), r.taken) << problem;
  }
}

// Linux signs; the Windows tool says where to sign instead.
TEST(CliSignature, SignsWithPkcs8AndTraditionalKeysWhereTheSystemSigns) {
  const std::string message = fixtures::kMessage;
  for (const char* key : {fixtures::kKeyAPrivate, fixtures::kKeyATraditional, fixtures::kRsa2048Private}) {
    std::string signature, problem;
    KeyFacts facts;
    const bool made = cli::signData(message, key, signature, facts, problem);
    if (!cli::whyNoSigning().empty()) {
      EXPECT_FALSE(made);
      EXPECT_NE(problem.find("openssl dgst -sha256 -sign"), std::string::npos) << problem;
      continue;
    }
    ASSERT_TRUE(made) << problem;
    const std::string publicKey = facts.kind == KeyFacts::Kind::Rsa ? fixtures::kRsa2048Public : fixtures::kKeyAPublic;
    EXPECT_EQ(cli::verifySignature(message, publicKey, signature).verdict, SignatureVerdict::Verified);
    EXPECT_EQ(cli::verifySignature(message + "x", publicKey, signature).verdict, SignatureVerdict::Mismatch);
  }
  if (!cli::whyNoSigning().empty()) return;
  for (const char* key : {fixtures::kRsa1024Private, fixtures::kP384Private, fixtures::kKeyAPublic, "junk"}) {
    std::string signature, problem;
    KeyFacts facts;
    EXPECT_FALSE(cli::signData(message, key, signature, facts, problem));
    EXPECT_TRUE(signature.empty());
    EXPECT_FALSE(problem.empty());
  }
}

TEST(CliSignature, ExpectedSha256TakesEitherCaseAndNothingElse) {
  std::string lower;
  EXPECT_TRUE(cli::parseSha256Text(std::string(32, 'A') + std::string(32, '0'), lower));
  EXPECT_EQ(lower, std::string(32, 'a') + std::string(32, '0'));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                 std::string(), " " + std::string(63, 'a')}) {
    std::string out = "unchanged";
    EXPECT_FALSE(cli::parseSha256Text(bad, out)) << bad;
    EXPECT_EQ(out, "unchanged");
  }
}

}  // namespace
