// Detached signatures of image files: made and checked by the system's own cryptography
// (libcrypto on Linux, CNG on Windows), in the formats the openssl command uses, so that
// a release server can sign with 'openssl dgst -sha256 -sign' and needs nothing of ours.
//
//   public key   PEM "PUBLIC KEY" (SubjectPublicKeyInfo), or the same as DER, or PEM
//                "RSA PUBLIC KEY" (PKCS#1); an EC point compressed or not, its curve
//                named or written out
//   private key  PEM, PKCS#8 ("PRIVATE KEY") or traditional ("EC PRIVATE KEY", ...)
//   signature    DER: an ECDSA-Sig-Value for EC keys, the RSA signature bytes for RSA
//   digest       SHA-256 of the exact bytes of the file
//
// ECDSA on P-256 is the key the tool is meant for; RSA keys of 2048 bits and more are
// taken too. Every other key (smaller RSA keys, other curves, other algorithms) is
// refused. Any error while checking is a refusal: nothing is ever taken unchecked.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace cli {

// The smallest RSA key taken.
constexpr int kSmallestRsaBits = 2048;

// What a public key is, as far as the choice of keys goes.
struct KeyFacts {
  enum class Kind { Unknown, Ec, Rsa };
  Kind kind = Kind::Unknown;
  std::string curve;  // EC: "P-256", "P-384", ... or the curve's object identifier
  int bits = 0;       // RSA: the modulus length
  std::string der;    // the SubjectPublicKeyInfo as DER (its SHA-256 is the key's fingerprint)
};

// Whether the tool takes a key of this kind; false with the reason when not.
bool keyAcceptable(const KeyFacts& facts, std::string& problem);
// "ECDSA P-256", "RSA 3072": the key's kind in a few words.
std::string keyDescription(const KeyFacts& facts);

// How a check of a signature ended.
enum class SignatureVerdict {
  Verified,     // the signature is the key's over exactly these bytes
  Mismatch,     // a well-formed signature that this key did not make over these bytes
  KeyRefused,   // the key cannot be read, or is of a kind the tool does not take
  Malformed,    // the signature is no signature of this key's kind (wrong format, size)
  Failed,       // the system's cryptography failed otherwise
};

struct SignatureCheck {
  SignatureVerdict verdict = SignatureVerdict::Failed;
  KeyFacts key;         // as far as the key could be read
  std::string problem;  // when not verified: why, for people
  bool privateKey = false;  // the key given is a private key (PEM), not the public one
};

// Whether a key text is a PEM private key (PKCS#8, SEC 1 or PKCS#1, enciphered or not).
bool isPrivateKeyText(std::string_view text);

// Checks a DER signature over data with a public key (PEM or DER SubjectPublicKeyInfo).
// Reads the key, refuses a kind keyAcceptable() does not take, then verifies.
SignatureCheck verifySignature(std::string_view data, std::string_view publicKey, std::string_view signature);

// ---- the forms of keys and signatures, read alike on every platform -----------------
// (a system's own readers differ in what they let through; these decide instead)

// The bytes of one P-256 coordinate or ECDSA number.
constexpr std::size_t kP256Bytes = 32;

// r and s of an ECDSA-Sig-Value in strict DER, each big-endian in width bytes (rs: r || s).
// Strict: one SEQUENCE of two INTEGERs and nothing behind it, every length in short form
// (a signature of a 256-bit curve always fits), each INTEGER in its fewest bytes and not
// negative, and neither wider than width. false (rs untouched) otherwise.
bool readDerEcdsaSignature(std::string_view der, std::size_t width, std::string& rs);

// The label of the first PEM block in a text ("PUBLIC KEY", "RSA PUBLIC KEY"); "" when none.
std::string_view pemLabel(std::string_view text);

// A PKCS#1 RSAPublicKey (DER) in a SubjectPublicKeyInfo (rsaEncryption); "" when the
// bytes do not begin with one DER SEQUENCE.
std::string rsaSubjectPublicKeyInfo(std::string_view rsaPublicKey);

// Whether an EC key's parameters written out (DER ECParameters, not a curve's name) are
// P-256's: the same prime, a, b, base point (either form), order and cofactor 1.
bool explicitParametersAreP256(std::string_view parameters);

// A P-256 point as the uncompressed 04 || x || y: a compressed one (02 or 03 || x) gets
// its y (y^2 = x^3 - 3x + b mod p), an uncompressed one is checked. false when the bytes
// are no point of the curve.
bool uncompressedP256Point(std::string_view point, std::string& uncompressed);

// The SubjectPublicKeyInfo of a P-256 key, its curve named, from an uncompressed point.
std::string p256SubjectPublicKeyInfo(std::string_view uncompressedPoint);

// ---- each platform's part (signature_openssl.cpp, signature_cng.cpp) ----------------

// Reads a public key (PEM or DER SubjectPublicKeyInfo) into an object of the system's
// cryptography, and says what kind of key it is.
class PublicKey {
 public:
  PublicKey();
  ~PublicKey();
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;

  // false with the problem when the text holds no public key the system can read.
  bool load(std::string_view text, std::string& problem);
  const KeyFacts& facts() const { return facts_; }
  // Verifies a DER signature over data (SHA-256).
  SignatureVerdict verify(std::string_view data, std::string_view signature, std::string& problem) const;

 private:
  struct Handle;
  Handle* handle_ = nullptr;
  KeyFacts facts_;
};

// Why this build cannot sign, for people; "" where signData() can succeed.
std::string whyNoSigning();
// Signs data with a private key (PEM), ECDSA or RSA PKCS#1 v1.5 over its SHA-256, into a
// DER signature; the key must be one keyAcceptable() takes (key: its public part). false
// with the problem, and always where whyNoSigning() gives a reason.
bool signData(std::string_view data, std::string_view privateKey, std::string& signature, KeyFacts& key,
              std::string& problem);

}  // namespace cli
