// The signature checks of the tool against keys and signatures the openssl command made:
// the same table on Linux (libcrypto) and on Windows (CNG, under Wine).
#include <gtest/gtest.h>

#include <string>

#include "checks/signature.h"
#include "commands/signature_commands.h"
#include "platform/platform.h"
#include "signature_fixtures.h"

namespace {

// Key A (signature_fixtures.h) in the other forms the openssl command writes it:
//   openssl rsa -pubin -RSAPublicKey_out              (the RSA 2048 key)
//   openssl ec -pubin -pubout -conv_form compressed   (-param_enc explicit)
constexpr char kRsa2048Pkcs1[] = R"(-----BEGIN RSA PUBLIC KEY-----
MIIBCgKCAQEAqc/69ngh86RdUNVzz66QDe/EOXAMulCEgfd1dNw2e6LBYGMsFhyx
+98cQ6PNeWECtULklHFhHSabHAt7j5DiVvmF3NmATiYaQtei9gcZPsf9ZkMzM/Yu
/8yWh+Y4h36fJNWvLqK9+5GHf/E2DcxRXzv2Cp5GgMBsKoA9KBRdyOpVmlyp+3n5
B+NOJZfPXN+/u9oumRtzjr7qyXo0B6eL+hgiCFtmLCpKb61teC+3Qmz1Zh7t/XVL
TP2RjkHUeY21f2Xa2fVGKwrBKQ3ZYbwpSeuA3uG2Yi4MKheftfV61cXEguxnfE8O
DeUpFYRwOXqXafhlD2lzdVq8UpkzmYAl3wIDAQAB
-----END RSA PUBLIC KEY-----
)";
// Key A's point in 33 bytes: the prefix 03 and then x. The prefix carries the parity of y, and 03
// stands for an odd one: key A's y ends in b9. A reader has to work y out from the curve equation
// before it can compare this key with the other forms.
constexpr char kKeyACompressed[] = R"(-----BEGIN PUBLIC KEY-----
MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgADr2QRmZDXeuScXvJd3OCRXzSWC7d0
L9MBGSufV1ZO9rM=
-----END PUBLIC KEY-----
)";
// Here the field, a, b, the seed, the base point, the order and the cofactor stand where a key
// normally has the curve's object identifier. The point itself is the uncompressed one, so the key
// must come out as the same key A once the parameters are recognised.
constexpr char kKeyAExplicit[] = R"(-----BEGIN PUBLIC KEY-----
MIIBSzCCAQMGByqGSM49AgEwgfcCAQEwLAYHKoZIzj0BAQIhAP////8AAAABAAAA
AAAAAAAAAAAA////////////////MFsEIP////8AAAABAAAAAAAAAAAAAAAA////
///////////8BCBaxjXYqjqT57PrvVV2mIa8ZR0GsMxTsPY7zjw+J9JgSwMVAMSd
NgiG5wSTamZ44ROdJreBn36QBEEEaxfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5
RdiYwpZP40Li/hp/m47n60p8D54WK84zV2sxXs7LtkBoN79R9QIhAP////8AAAAA
//////////+85vqtpxeehPO5ysL8YyVRAgEBA0IABK9kEZmQ13rknF7yXdzgkV80
lgu3dC/TARkrn1dWTvazxmXiHfITfAmbjjL9UWv9p2m0BYuyHsxx5kJWJcAgYbk=
-----END PUBLIC KEY-----
)";
// Both points are compressed here, the base point inside the parameters as well as the key's own.
// The parameters' length is therefore d7 rather than f7: the 32 bytes of the base point's y are
// gone.
constexpr char kKeyAExplicitCompressed[] = R"(-----BEGIN PUBLIC KEY-----
MIIBCjCB4wYHKoZIzj0CATCB1wIBATAsBgcqhkjOPQEBAiEA/////wAAAAEAAAAA
AAAAAAAAAAD///////////////8wWwQg/////wAAAAEAAAAAAAAAAAAAAAD/////
//////////wEIFrGNdiqOpPns+u9VXaYhrxlHQawzFOw9jvOPD4n0mBLAxUAxJ02
CIbnBJNqZnjhE50mt4GffpAEIQNrF9Hy4SxCR/i85uVjpEDydwN9gS3rM6D0oTlF
2JjClgIhAP////8AAAAA//////////+85vqtpxeehPO5ysL8YyVRAgEBAyIAA69k
EZmQ13rknF7yXdzgkV80lgu3dC/TARkrn1dWTvaz
-----END PUBLIC KEY-----
)";
// P-256's parameters written out, as in kKeyAExplicit (the seed included).
constexpr char kP256Parameters[] =
    "3081f7020101302c06072a8648ce3d0101022100ffffffff00000001000000000000000000000000ffffffffffffffffffffffff305b04"
    "20ffffffff00000001000000000000000000000000fffffffffffffffffffffffc04205ac635d8aa3a93e7b3ebbd55769886bc651d06b0"
    "cc53b0f63bce3c3e27d2604b031500c49d360886e704936a6678e1139d26b7819f7e900441046b17d1f2e12c4247f8bce6e563a440f277"
    "037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5022100ffffffff00"
    "000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551020101";

using cli::KeyFacts;
using cli::SignatureVerdict;

// Takes two hex digits for a byte, so "3006" gives the bytes 30 and 06. A single digit left at the
// end is dropped, and text that is not hex makes std::stoi throw. The result may hold zero bytes,
// so it must stay a std::string and never pass through a C string.
std::string bytesOf(const char* hex) {
  std::string out;
  for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
    out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
  }
  return out;
}

// Works on its own copy and turns over the lowest bit of one byte, so the length stays the same
// and the byte is certain to differ. The index must lie inside the text.
std::string flipped(std::string text, std::size_t at) {
  text[at] = static_cast<char>(text[at] ^ 0x01);
  return text;
}

// Lets a failed comparison print the verdict as a word. Failed leaves the switch and shares the
// last return; with no default label, a compiler that warns about unhandled enumerators can point
// out a new verdict here.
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

// One call of verifySignature and what it must answer. The three inputs are std::string because
// DER keys and signatures are binary and may contain zero bytes.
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
  // Mismatch is for a signature that reads well but does not fit: changing the last byte of s
  // leaves the DER lengths right. Malformed is for one that cannot be read for this key: cutting
  // three bytes leaves s shorter than its length says. Key A's signature has 71 bytes (2 for the
  // SEQUENCE, 2 + 33 for r with its sign byte, 2 + 32 for s), hence the text of the RSA row. The
  // Ed25519 row carries an ECDSA signature and still expects KeyRefused, so the key is judged
  // before the signature.
  const Case cases[] = {
      {"P-256, PEM key", message, fixtures::kKeyAPublic, a, SignatureVerdict::Verified, "ECDSA P-256", ""},
      {"P-256, DER key", message, bytesOf(fixtures::kKeyADer), a, SignatureVerdict::Verified, "ECDSA P-256", ""},
      {"RSA 2048", message, fixtures::kRsa2048Public, rsa, SignatureVerdict::Verified, "RSA 2048", ""},
      {"RSA 2048, PKCS#1 PEM key", message, kRsa2048Pkcs1, rsa, SignatureVerdict::Verified, "RSA 2048", ""},
      {"P-256, compressed point", message, kKeyACompressed, a, SignatureVerdict::Verified, "ECDSA P-256", ""},
      {"P-256, the curve written out", message, kKeyAExplicit, a, SignatureVerdict::Verified, "ECDSA P-256", ""},
      {"P-256, the curve written out, compressed", message, kKeyAExplicitCompressed, a, SignatureVerdict::Verified,
       "ECDSA P-256", ""},
      {"P-256, compressed point, another key's signature", message, kKeyACompressed,
       bytesOf(fixtures::kKeyBSignature), SignatureVerdict::Mismatch, "ECDSA P-256", "does not match"},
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
    // A refused key may still have been read: RSA 1024 and P-384 are turned down and yet
    // described. Only rows where no key could be read leave the words empty and skip this check.
    if (c.key_words[0] != '\0') {
      EXPECT_EQ(cli::keyDescription(check.key), c.key_words);
    }
    // A success must leave no problem text behind. A refusal row needs a non-empty problem_has,
    // because find() with an empty string succeeds on any text and the check would prove nothing.
    if (c.verdict == SignatureVerdict::Verified) {
      EXPECT_EQ(check.problem, "");
    } else {
      EXPECT_NE(check.problem.find(c.problem_has), std::string::npos) << check.problem;
    }
  }
}

// The one reading of an ECDSA signature on every platform: strict DER alone.
TEST(CliSignatureForms, EcdsaSignaturesAreReadInStrictDerAlone) {
  const std::string r32 = "7f" + std::string(62, '1');  // 32 bytes, the high bit clear
  const std::string high = "80" + std::string(62, '2');  // 32 bytes, the high bit set: needs 00 before it
  // The expected rs is r and then s, each filled with zeros on the left to 32 bytes. For r = 1 and
  // s = 2 that is 31 zero bytes, 01, 31 zero bytes, 02.
  struct Row {
    const char* name;
    std::string der;  // hex
    std::string rs;   // hex, "" : refused
  };
  const std::string zeros31(62, '0');
  // The first row reads as SEQUENCE of 6 bytes, INTEGER of 1 byte 01, INTEGER of 1 byte 02. With
  // the sign byte, r takes 2 + 33 bytes and s = 5 takes 3, which makes 38, the 26 in that row. A
  // leading 00 is right only before a byte with its high bit set, so 0001 is refused as padding.
  // Zero is accepted because this function reads the form and leaves the range of the numbers
  // alone.
  const Row rows[] = {
      {"short r and s", "3006020101020102", zeros31 + "01" + zeros31 + "02"},
      {"r with its sign byte", "3026022100" + high + "020105", high + zeros31 + "05"},
      {"32 bytes each", "30440220" + r32 + "0220" + r32, r32 + r32},
      {"key A's signature", fixtures::kKeyASignature,
       "e7fad8842b42e65cbf07b3d2047c5e4ee0db7791c6c6bec516ff3abe7ae517af560e8ac90038ef745fd80192eae1883e5cda4f1046d159"
       "def3f041f0648824d6"},
      {"zero is a number", "3006020100020101", zeros31 + "00" + zeros31 + "01"},
      {"SEQUENCE length in long form", "308106020101020102", ""},
      {"INTEGER length in long form", "300702810101020102", ""},
      {"indefinite length", "3080020101020102" "0000", ""},
      {"r padded with a zero byte", "300702020001020102", ""},
      {"s padded with a zero byte", "300702010102020002", ""},
      {"r negative", "3025022080" + std::string(62, '2') + "020105", ""},
      {"r 33 bytes", "30260221017f" + std::string(62, '1') + "020105", ""},
      {"an empty INTEGER", "30050200020101", ""},
      {"a byte behind the SEQUENCE", "300602010102010200", ""},
      {"a third INTEGER", "3009020101020102020103", ""},
      {"the SEQUENCE longer than the bytes", "3007020101020102", ""},
      {"an INTEGER longer than the SEQUENCE", "3005020101020202", ""},
      {"a SET, not a SEQUENCE", "3106020101020102", ""},
      {"OCTET STRINGs, not INTEGERs", "3006040101040102", ""},
      {"nothing", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A marker that no row expects as a result: it shows that a refused signature leaves the
    // caller's output untouched.
    std::string rs = "unchanged";
    const bool read = cli::readDerEcdsaSignature(bytesOf(row.der.c_str()), cli::kP256Bytes, rs);
    EXPECT_EQ(read, !row.rs.empty());
    EXPECT_EQ(rs, read ? bytesOf(row.rs.c_str()) : "unchanged");
  }
}

// P-256 points, compressed or not: y from x, and only points of the curve.
TEST(CliSignatureForms, P256PointsAreDecompressedAndChecked) {
  // x, y of key A, of the base point, of four keys openssl made, and of x = 0.
  const char* points[] = {
      "af64119990d77ae49c5ef25ddce0915f34960bb7742fd301192b9f57564ef6b3"
      "c665e21df2137c099b8e32fd516bfda769b4058bb21ecc71e6425625c02061b9",
      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
      "434c1dc7683aa51de3ed8a49af167af5e382d12c552c1f5c161e5f174cc66e4b"
      "e7b327d1dd1cea51b9add013d884c2b4fb41dc70dbbdf5170f4594239ff8939f",
      "d5fa9a1fd124f9930a904022ddb9bd7e5cb981e36c39b6577161958939bf8dc5"
      "4751bbc8d4b6f88bf2eec42379d484d5bbbe889c6669d9cfac6aedf42f9e04c5",
      "adc3932661e74637cd6cc7e79bcdfa60fcc22e23c71169199e11c267018067c6"
      "5f8e5ac64a463e3eb533199b060fe07853dade4bb3212a1489361162d7fb9cbb",
      "ba79fbf30c7d120dd09f57268a4cdc5b61693aaf047a3c5e677ae32567286321"
      "4a1d7a175e57933b416f4852f61cff508051df691a9e22d7d2a83c34b69e7fa7",
      "0000000000000000000000000000000000000000000000000000000000000000"
      "66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4",
  };
  for (const char* hex : points) {
    SCOPED_TRACE(hex);
    // 64 bytes without a prefix: x in bytes 0 to 31, y in bytes 32 to 63, both with the highest
    // byte first.
    const std::string xy = bytesOf(hex);
    const std::string x = xy.substr(0, 32);
    // The parity of y is the low bit of its last byte and picks the prefix: key A's b9 is odd and
    // gives 03, while the point with x = 0 ends in f4 and gives 02.
    const char odd = static_cast<char>(xy[63] & 1);
    std::string out;
    ASSERT_TRUE(cli::uncompressedP256Point(std::string(1, static_cast<char>(0x02 | odd)) + x, out));
    EXPECT_EQ(out, "\x04" + xy);
    ASSERT_TRUE(cli::uncompressedP256Point("\x04" + xy, out));
    EXPECT_EQ(out, "\x04" + xy);
    std::string moved = "\x04" + xy;
    // With the 04 in front, index 64 is the last byte of y. For a given x only y and p - y satisfy
    // the equation, so an uncompressed point has to be tested against the curve and not just
    // copied.
    moved[64] = static_cast<char>(moved[64] ^ 0x01);
    EXPECT_FALSE(cli::uncompressedP256Point(moved, out)) << "a point beside the curve";
  }
  // The other y of key A's x: p - y.
  std::string other;
  // The prefix 02 asks for the even root, while key A's own y is odd. As p is odd, y and p - y
  // differ in parity, so each prefix selects one root. In the last byte, ff - b9 = 46.
  ASSERT_TRUE(
      cli::uncompressedP256Point(bytesOf("02af64119990d77ae49c5ef25ddce0915f34960bb7742fd301192b9f57564ef6b3"), other));
  EXPECT_EQ(other, bytesOf("04af64119990d77ae49c5ef25ddce0915f34960bb7742fd301192b9f57564ef6b3"
                           "399a1de10dec83f76471cd02ae940258964bfa754de1338e19bda9da3fdf9e46"));
  // x = p would be the same as x = 0 modulo p, and x = 0 is on the curve, as the table above
  // shows. Accepting it would give one point two encodings, so x must be below p before any
  // arithmetic is done with it.
  const std::string refused[] = {
      "02" + std::string(62, '0') + "01",  // x = 1: x^3 - 3x + b has no square root
      "02ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",  // x = p
      "03ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
      "04" + std::string(128, '0'),        // (0, 0)
      "05af64119990d77ae49c5ef25ddce0915f34960bb7742fd301192b9f57564ef6b3",  // no such form
      "02af64119990d77ae49c5ef25ddce0915f34960bb7742fd301192b9f57564ef6",    // a byte short
      "00", "",
  };
  for (const std::string& hex : refused) {
    std::string out = "unchanged";
    EXPECT_FALSE(cli::uncompressedP256Point(bytesOf(hex.c_str()), out)) << hex;
    EXPECT_EQ(out, "unchanged");
  }
}

TEST(CliSignatureForms, KeysAreRewrittenIntoTheFormEverySystemImports) {
  // Key A's uncompressed point under the named curve is exactly openssl's DER of key A.
  const std::string der = bytesOf(fixtures::kKeyADer);
  // The point is the last field of the DER: its final 65 bytes are 04, x and y. Building the key
  // again from those bytes alone must reproduce the header in front of them exactly.
  EXPECT_EQ(cli::p256SubjectPublicKeyInfo(der.substr(der.size() - 65)), der);

  // A PKCS#1 key in its SubjectPublicKeyInfo: the key openssl wrote as "PUBLIC KEY".
  const cli::SignatureCheck spki =
      cli::verifySignature(fixtures::kMessage, fixtures::kRsa2048Public, bytesOf(fixtures::kRsa2048Signature));
  // This has to stop the test: with an empty key the subtraction below would wrap around and
  // substr would throw.
  ASSERT_EQ(spki.verdict, SignatureVerdict::Verified) << spki.problem;
  // The 270 bytes are a 4-byte SEQUENCE header and 266 bytes of contents: 4 + 257 for the modulus,
  // which needs a leading 00, and 5 for the exponent 65537. Another key size would need another
  // number.
  const std::string pkcs1 = spki.key.der.substr(spki.key.der.size() - 270);  // the BIT STRING's contents
  EXPECT_EQ(cli::rsaSubjectPublicKeyInfo(pkcs1), spki.key.der);
  // Bytes behind the key are dropped rather than wrapped up with it, so they cannot change the
  // resulting DER or its fingerprint. Input that is no key gives an empty string, the only sign of
  // failure this function has.
  EXPECT_EQ(cli::rsaSubjectPublicKeyInfo(pkcs1 + "behind"), spki.key.der);
  EXPECT_EQ(cli::rsaSubjectPublicKeyInfo("junk"), "");
  EXPECT_EQ(cli::verifySignature(fixtures::kMessage, kRsa2048Pkcs1, bytesOf(fixtures::kRsa2048Signature)).key.der,
            spki.key.der);

  EXPECT_EQ(cli::pemLabel(kRsa2048Pkcs1), "RSA PUBLIC KEY");
  // Text ahead of the BEGIN line is passed over, and an empty label means that no PEM block was
  // found.
  EXPECT_EQ(cli::pemLabel(std::string("text before\n") + fixtures::kKeyAPublic), "PUBLIC KEY");
  EXPECT_EQ(cli::pemLabel("no PEM here"), "");
}

// The curve written out is P-256 only when every number of it is P-256's.
TEST(CliSignatureForms, ExplicitParametersAreP256sOrRefused) {
  const std::string p256 = bytesOf(kP256Parameters);
  EXPECT_TRUE(cli::explicitParametersAreP256(p256));
  // Without the seed (and the cofactor), and with the base point compressed.
  const std::size_t seedAt = p256.find(bytesOf("031500c49d"));
  ASSERT_NE(seedAt, std::string::npos);
  // The seed is an optional BIT STRING of 23 bytes: tag, length 15 hex, the count of unused bits,
  // and 20 bytes of seed. Cutting it shortens two enclosing SEQUENCEs, so both of their lengths
  // must be mended or the refusal would be for broken DER.
  std::string noSeed = p256.substr(0, seedAt) + p256.substr(seedAt + 23);
  // 250 bytes less 23 is 227, and without the 3-byte header 224, or e0. That is still above 7f, so
  // the length keeps its two-byte form and nothing behind it moves.
  noSeed[2] = static_cast<char>(noSeed.size() - 3);  // the outer length (81 xx)
  // The offset passes the outer header (3), the version (3), the field SEQUENCE (2 + 44) and the
  // curve's tag (1), which is 53. The new length is 91 - 23 = 68.
  noSeed[3 + 3 + 46 + 1] = static_cast<char>(0x5b - 23);  // the curve SEQUENCE's length
  EXPECT_TRUE(cli::explicitParametersAreP256(noSeed));
  // The cofactor is the last 3 bytes and lies directly in the outer SEQUENCE, so only the outer
  // length changes.
  std::string noCofactor = p256.substr(0, p256.size() - 3);
  noCofactor[2] = static_cast<char>(0xf7 - 3);
  EXPECT_TRUE(cli::explicitParametersAreP256(noCofactor));
  const std::size_t baseAt = p256.find(bytesOf("0441046b17"));
  ASSERT_NE(baseAt, std::string::npos);
  // Replaces the header 04 41 and the prefix 04 by 04 21 and 03, keeps the 32 bytes of x and
  // leaves out y. The prefix is 03 because the base point's y ends in f5, which is odd.
  std::string compressedBase = p256.substr(0, baseAt) + bytesOf("042103") + p256.substr(baseAt + 3, 32) +
                               p256.substr(baseAt + 3 + 64);
  compressedBase[2] = static_cast<char>(0xf7 - 32);
  EXPECT_TRUE(cli::explicitParametersAreP256(compressedBase));

  struct Change {
    const char* name;
    std::string from, to;  // hex, the first place of from in the parameters
  };
  // In each row from and to have the same length, so the DER stays well formed and only the
  // changed number can cause the refusal. The neighbouring bytes tie a pattern to its place: 305b
  // follows the prime, and 0420 follows a.
  const Change changes[] = {
      {"another prime", "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff305b",
       "ffffffff00000001000000000000000000000000fffffffffffffffffffffffd305b"},
      {"another a", "fffffffc0420", "fffffffb0420"},
      {"another b", "27d2604b", "27d2604c"},
      {"another base point", "37bf51f5", "37bf51f6"},
      {"another order", "fc632551", "fc632553"},
      {"cofactor 2", "020101", "020102"},  // the last INTEGER 1 is the cofactor
      {"version 2", "3081f7020101", "3081f7020102"},
      {"a characteristic-two field", "2a8648ce3d0101", "2a8648ce3d0102"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    std::string changed = p256;
    const std::string from = bytesOf(c.from.c_str());
    // The bytes 020101 first occur as the version near the start, so the cofactor has to be
    // searched for from the end. Building a std::string makes this a comparison of text and not of
    // pointers.
    const std::size_t at = c.name == std::string("cofactor 2") ? changed.rfind(from) : changed.find(from);
    // A pattern that is not found must stop the test, since replace() throws for a position past
    // the end.
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, from.size(), bytesOf(c.to.c_str()));
    EXPECT_FALSE(cli::explicitParametersAreP256(changed));
  }
  // The parameters must fill the input exactly: one byte more or one byte less is refused. The
  // last input is the named form of the same curve, which this function does not accept as
  // written-out parameters.
  EXPECT_FALSE(cli::explicitParametersAreP256(p256 + '\0'));
  EXPECT_FALSE(cli::explicitParametersAreP256(p256.substr(0, p256.size() - 1)));
  EXPECT_FALSE(cli::explicitParametersAreP256(bytesOf("06082a8648ce3d030107")));  // the curve's name
}

TEST(CliSignature, TheKeysFingerprintIsTheSha256OfItsDer) {
  const cli::SignatureCheck check =
      cli::verifySignature(fixtures::kMessage, fixtures::kKeyAPublic, bytesOf(fixtures::kKeyASignature));
  ASSERT_EQ(check.verdict, SignatureVerdict::Verified) << check.problem;
  // The fingerprint is taken over key.der, so the DER has to be right before its hash means
  // anything. Here the key came in as PEM and must come out as openssl's DER.
  EXPECT_EQ(check.key.der, bytesOf(fixtures::kKeyADer));
  std::string fingerprint;
  ASSERT_TRUE(cli::sha256Hex(check.key.der, fingerprint));
  EXPECT_EQ(fingerprint, fixtures::kKeyAFingerprint);
}

// One key, one fingerprint, whatever form its file has.
TEST(CliSignature, TheFingerprintIsTheSameForEveryFormOfTheKeyFile) {
  const std::string der = bytesOf(fixtures::kKeyADer);
  // Turns the start 30 59 into 30 81 59: the same length of 89 bytes in the long form. BER permits
  // this, DER does not.
  const std::string longLengths = "\x30\x81" + der.substr(1);
  const std::string a = bytesOf(fixtures::kKeyASignature);
  // Key files are read more leniently than signatures: a zero byte at the end and a long-form
  // length are both accepted. That works only because key.der is the key written anew, not the
  // bytes of the file; otherwise one key would have several fingerprints.
  for (const std::string& key : {std::string(fixtures::kKeyAPublic), der, der + '\0', longLengths}) {
    const cli::SignatureCheck check = cli::verifySignature(fixtures::kMessage, key, a);
    ASSERT_EQ(check.verdict, SignatureVerdict::Verified) << check.problem;
    EXPECT_EQ(check.key.der, der);
  }
}

TEST(CliSignature, WhichKeysAreTaken) {
  struct Row {
    KeyFacts::Kind kind;
    const char* curve;
    int bits;
    bool taken;
  };
  // EC keys are judged by the curve's name, so their bits stay 0, and an EC key without a name is
  // refused. RSA is judged by size, with 2047 and 2048 on either side of the limit. The Unknown
  // row has 4096 bits to show that size does not make up for the kind.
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
    // The problem must be filled exactly when the key is refused, so a caller can show it without
    // a further test.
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
    // An empty whyNoSigning() means that this system can sign. Otherwise signData must fail even
    // for a good key, and its problem must name the openssl command to use instead.
    if (!cli::whyNoSigning().empty()) {
      EXPECT_FALSE(made);
      EXPECT_NE(problem.find("openssl dgst -sha256 -sign"), std::string::npos) << problem;
      continue;
    }
    ASSERT_TRUE(made) << problem;
    // signData reports the kind of key it read, and that picks the public half to verify with.
    const std::string publicKey = facts.kind == KeyFacts::Kind::Rsa ? fixtures::kRsa2048Public : fixtures::kKeyAPublic;
    // The signature is verified rather than compared with the fixture, because ECDSA normally uses
    // a fresh random number each time and two good signatures of one message differ.
    EXPECT_EQ(cli::verifySignature(message, publicKey, signature).verdict, SignatureVerdict::Verified);
    EXPECT_EQ(cli::verifySignature(message + "x", publicKey, signature).verdict, SignatureVerdict::Mismatch);
  }
  // Where nothing can be signed, the refusals below would not show that the key was the reason.
  if (!cli::whyNoSigning().empty()) return;
  // Signing applies the same limits as verifying, RSA 1024 and P-384 included. A public key and
  // plain junk must fail too, with a reason given and no signature bytes left in the output.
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
  // The text must be exactly 64 hex digits. The rows with the g and with the leading space are 64
  // characters long, so a test of the length alone would let them through.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                 std::string(), " " + std::string(63, 'a')}) {
    std::string out = "unchanged";
    EXPECT_FALSE(cli::parseSha256Text(bad, out)) << bad;
    EXPECT_EQ(out, "unchanged");
  }
}

}  // namespace
