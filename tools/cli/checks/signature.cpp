// Which keys the tool takes, the forms of keys and signatures read alike on every
// platform (strict DER signatures, PKCS#1 and P-256 keys in every form, with the little
// arithmetic mod p a compressed point needs), and a check of a signature on any platform;
// the cryptography itself is the system's (signature_openssl.cpp, signature_cng.cpp).
#include "checks/signature.h"

#include <array>
#include <cstdint>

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

// ---- DER ----------------------------------------------------------------------------

namespace {

// One value at the start of in: its tag and contents; in moves past it. A definite length
// alone; strict: in short form only (below 128), else also in long form (up to 4 bytes,
// as the system's key readers take it).
bool readDer(std::string_view& in, unsigned char& tag, std::string_view& contents, bool strict) {
  if (in.size() < 2) return false;
  tag = static_cast<unsigned char>(in[0]);
  std::size_t length = static_cast<unsigned char>(in[1]);
  std::size_t header = 2;
  if (length >= 0x80) {
    const std::size_t count = length & 0x7F;
    if (strict || count == 0 || count > 4 || in.size() < 2 + count) return false;
    length = 0;
    for (std::size_t k = 0; k < count; ++k) length = (length << 8) | static_cast<unsigned char>(in[2 + k]);
    header += count;
  }
  if (in.size() - header < length) return false;
  contents = in.substr(header, length);
  in.remove_prefix(header + length);
  return true;
}

// The next value of in, which must have this tag.
bool readDerTagged(std::string_view& in, unsigned char want, std::string_view& contents, bool strict) {
  unsigned char tag = 0;
  return readDer(in, tag, contents, strict) && tag == want;
}

constexpr unsigned char kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kObjectId = 0x06,
                        kSequence = 0x30;

// A DER value of a tag around contents (the length in its shortest form).
std::string derOf(unsigned char tag, std::string_view contents) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = contents.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string length;
    for (std::size_t v = n; v != 0; v >>= 8) length.insert(length.begin(), static_cast<char>(v & 0xFF));
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  out.append(contents.data(), contents.size());
  return out;
}

// A SubjectPublicKeyInfo: the algorithm (its DER) and the key in a BIT STRING.
std::string subjectPublicKeyInfo(std::string_view algorithm, std::string_view key) {
  return derOf(kSequence, std::string(algorithm) + derOf(kBitString, std::string(1, '\0') + std::string(key)));
}

std::string_view withoutLeadingZeros(std::string_view number) {
  while (!number.empty() && number[0] == '\0') number.remove_prefix(1);
  return number;
}

// ---- P-256's field: numbers below p, in eight 32-bit words, the lowest first ----------

using Num = std::array<std::uint32_t, 8>;

Num numOf(const unsigned char* bigEndian) {
  Num n{};
  for (int k = 0; k < 32; ++k) n[(31 - k) / 4] |= static_cast<std::uint32_t>(bigEndian[k]) << (8 * ((31 - k) % 4));
  return n;
}

std::string bytesOf(const Num& n) {
  std::string out(32, '\0');
  for (int k = 0; k < 32; ++k) out[k] = static_cast<char>(n[(31 - k) / 4] >> (8 * ((31 - k) % 4)));
  return out;
}

Num numOfHex(const char* hex) {
  unsigned char bytes[32];
  for (int k = 0; k < 32; ++k) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    bytes[k] = static_cast<unsigned char>(digit(hex[2 * k]) * 16 + digit(hex[2 * k + 1]));
  }
  return numOf(bytes);
}

struct Curve {
  Num p = numOfHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  Num a = numOfHex("ffffffff00000001000000000000000000000000fffffffffffffffffffffffc");  // p - 3
  Num b = numOfHex("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b");
  Num gx = numOfHex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  Num gy = numOfHex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");  // base point
  Num n = numOfHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
};

const Curve& p256() {
  static const Curve curve;
  return curve;
}

bool below(const Num& x, const Num& y) {
  for (int k = 7; k >= 0; --k) {
    if (x[k] != y[k]) return x[k] < y[k];
  }
  return false;
}

// x - y, wrapping; the borrow out is left.
Num minus(const Num& x, const Num& y) {
  Num out{};
  std::uint64_t borrow = 0;
  for (int k = 0; k < 8; ++k) {
    const std::uint64_t d = static_cast<std::uint64_t>(x[k]) - y[k] - borrow;
    out[k] = static_cast<std::uint32_t>(d);
    borrow = (d >> 32) & 1;
  }
  return out;
}

// (x + y) mod p, for x and y below p.
Num addMod(const Num& x, const Num& y) {
  const Num& p = p256().p;
  Num sum{};
  std::uint64_t carry = 0;
  for (int k = 0; k < 8; ++k) {
    const std::uint64_t s = static_cast<std::uint64_t>(x[k]) + y[k] + carry;
    sum[k] = static_cast<std::uint32_t>(s);
    carry = s >> 32;
  }
  return carry != 0 || !below(sum, p) ? minus(sum, p) : sum;
}

// (x * y) mod p: doubling and adding, from y's highest bit down.
Num mulMod(const Num& x, const Num& y) {
  Num out{};
  for (int bit = 255; bit >= 0; --bit) {
    out = addMod(out, out);
    if ((y[bit / 32] >> (bit % 32)) & 1) out = addMod(out, x);
  }
  return out;
}

Num powMod(const Num& x, const Num& e) {
  Num out{};
  out[0] = 1;
  for (int bit = 255; bit >= 0; --bit) {
    out = mulMod(out, out);
    if ((e[bit / 32] >> (bit % 32)) & 1) out = mulMod(out, x);
  }
  return out;
}

// x^3 + a x + b mod p: y^2 at x.
Num curveAt(const Num& x) {
  const Curve& c = p256();
  return addMod(addMod(mulMod(mulMod(x, x), x), mulMod(c.a, x)), c.b);
}

// The number of a field element written in bytes (leading zeros or not); false when
// longer than 32 bytes.
bool numOfBytes(std::string_view bytes, Num& n) {
  bytes = withoutLeadingZeros(bytes);
  if (bytes.size() > 32) return false;
  unsigned char padded[32] = {0};
  for (std::size_t k = 0; k < bytes.size(); ++k) padded[32 - bytes.size() + k] = static_cast<unsigned char>(bytes[k]);
  n = numOf(padded);
  return true;
}

bool numberIs(std::string_view bytes, const Num& want) {
  Num n{};
  return numOfBytes(bytes, n) && n == want;
}

}  // namespace

bool readDerEcdsaSignature(std::string_view der, std::size_t width, std::string& rs) {
  std::string_view body;
  if (!readDerTagged(der, kSequence, body, true) || !der.empty()) return false;
  std::string out;
  for (int part = 0; part < 2; ++part) {
    std::string_view number;
    if (!readDerTagged(body, kInteger, number, true) || number.empty()) return false;
    const unsigned char first = static_cast<unsigned char>(number[0]);
    if (first & 0x80) return false;  // negative
    if (first == 0 && number.size() > 1) {
      // A zero byte only where the next one would read as a sign.
      if (!(static_cast<unsigned char>(number[1]) & 0x80)) return false;
      number.remove_prefix(1);
    }
    if (number.size() > width) return false;
    out.append(width - number.size(), '\0');
    out.append(number.data(), number.size());
  }
  if (!body.empty()) return false;
  rs = std::move(out);
  return true;
}

std::string_view pemLabel(std::string_view text) {
  const std::size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return std::string_view();
  const std::size_t end = text.find("-----", begin + 11);
  if (end == std::string_view::npos) return std::string_view();
  return text.substr(begin + 11, end - begin - 11);
}

std::string rsaSubjectPublicKeyInfo(std::string_view rsaPublicKey) {
  std::string_view in = rsaPublicKey, body;
  if (!readDerTagged(in, kSequence, body, false)) return std::string();
  const std::string_view key = rsaPublicKey.substr(0, rsaPublicKey.size() - in.size());
  // rsaEncryption (1.2.840.113549.1.1.1), its parameters NULL
  static const char kAlgorithm[] = "\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00";
  return subjectPublicKeyInfo(std::string_view(kAlgorithm, sizeof kAlgorithm - 1), key);
}

bool explicitParametersAreP256(std::string_view parameters) {
  const Curve& c = p256();
  std::string_view in = parameters, body, version, field, fieldType, prime, curve, a, b, base, order;
  if (!readDerTagged(in, kSequence, body, false) || !in.empty()) return false;
  if (!readDerTagged(body, kInteger, version, false) || version != std::string_view("\x01", 1)) return false;
  // prime-field (1.2.840.10045.1.1) and p
  if (!readDerTagged(body, kSequence, field, false) || !readDerTagged(field, kObjectId, fieldType, false) ||
      fieldType != std::string_view("\x2a\x86\x48\xce\x3d\x01\x01", 7) ||
      !readDerTagged(field, kInteger, prime, false) || !field.empty() || !numberIs(prime, c.p)) {
    return false;
  }
  // a, b and the seed the curve was made from (which does not change the curve)
  if (!readDerTagged(body, kSequence, curve, false) || !readDerTagged(curve, kOctetString, a, false) ||
      !readDerTagged(curve, kOctetString, b, false) || !numberIs(a, c.a) || !numberIs(b, c.b)) {
    return false;
  }
  std::string_view seed;
  if (!curve.empty() && (!readDerTagged(curve, kBitString, seed, false) || !curve.empty())) return false;
  std::string g;
  if (!readDerTagged(body, kOctetString, base, false) || !uncompressedP256Point(base, g) ||
      g != "\x04" + bytesOf(c.gx) + bytesOf(c.gy)) {
    return false;
  }
  if (!readDerTagged(body, kInteger, order, false) || !numberIs(order, c.n)) return false;
  if (!body.empty()) {
    std::string_view cofactor;
    Num one{};
    one[0] = 1;
    if (!readDerTagged(body, kInteger, cofactor, false) || !numberIs(cofactor, one) || !body.empty()) return false;
  }
  return true;
}

bool uncompressedP256Point(std::string_view point, std::string& uncompressed) {
  const Curve& c = p256();
  const unsigned char form = point.empty() ? 0 : static_cast<unsigned char>(point[0]);
  const bool compressed = (form == 0x02 || form == 0x03) && point.size() == 1 + kP256Bytes;
  if (!compressed && !(form == 0x04 && point.size() == 1 + 2 * kP256Bytes)) return false;
  const Num x = numOf(reinterpret_cast<const unsigned char*>(point.data()) + 1);
  if (!below(x, c.p)) return false;
  const Num rhs = curveAt(x);
  Num y{};
  if (compressed) {
    // p = 3 mod 4: a square root of rhs is rhs^((p + 1) / 4), when rhs has one.
    static const Num kExponent = numOfHex("3fffffffc0000000400000000000000000000000400000000000000000000000");
    y = powMod(rhs, kExponent);
    if ((y[0] & 1) != (form & 1)) {
      if (y == Num{}) return false;
      y = minus(c.p, y);
    }
  } else {
    y = numOf(reinterpret_cast<const unsigned char*>(point.data()) + 1 + kP256Bytes);
    if (!below(y, c.p)) return false;
  }
  if (mulMod(y, y) != rhs) return false;  // not on the curve
  uncompressed = "\x04" + bytesOf(x) + bytesOf(y);
  return true;
}

std::string p256SubjectPublicKeyInfo(std::string_view uncompressedPoint) {
  // id-ecPublicKey (1.2.840.10045.2.1) on prime256v1 (1.2.840.10045.3.1.7)
  static const char kAlgorithm[] =
      "\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07";
  return subjectPublicKeyInfo(std::string_view(kAlgorithm, sizeof kAlgorithm - 1), uncompressedPoint);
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
  const std::string_view label = pemLabel(text);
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
