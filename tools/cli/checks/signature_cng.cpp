// Windows: signatures checked by CNG. crypt32 reads the key (PEM to DER, the
// SubjectPublicKeyInfo, its import into a bcrypt key); the forms it does not import (PKCS#1,
// a compressed point, the curve written out) are first made into the one it does, and the
// DER ECDSA signature is read into the r||s bcrypt wants, by the shared part
// (signature.cpp); bcrypt verifies. Signing is left to Linux or to the openssl command.
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "checks/signature.h"

namespace cli {

struct PublicKey::Handle {
  BCRYPT_KEY_HANDLE key = nullptr;
};

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }
// BCryptVerifySignature's answer for a signature that does not match (STATUS_INVALID_SIGNATURE).
constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

// The DER of a PEM "PUBLIC KEY" text, or the text itself when it is DER already.
bool derOfKeyText(std::string_view text, std::vector<BYTE>& der) {
  if (!text.empty() && text[0] == 0x30) {
    der.assign(text.begin(), text.end());
    return true;
  }
  const std::string pem(text);
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr)) {
    return false;
  }
  der.resize(size);
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr)) {
    return false;
  }
  der.resize(size);
  return true;
}

// The curve's name from the DER object identifier of an EC key's parameters.
std::string curveOf(const CRYPT_OBJID_BLOB& parameters) {
  LPSTR* oid = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_OBJECT_IDENTIFIER, parameters.pbData, parameters.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &oid, &size)) {
    return "unknown";
  }
  const std::string id = oid != nullptr && *oid != nullptr ? *oid : "unknown";
  LocalFree(oid);
  if (id == szOID_ECC_CURVE_P256) return "P-256";
  if (id == szOID_ECC_CURVE_P384) return "P-384";
  if (id == szOID_ECC_CURVE_P521) return "P-521";
  return id;
}

// The modulus length of an RSA SubjectPublicKeyInfo, from crypt32's reading of the key
// (a PUBLICKEYSTRUC, then an RSAPUBKEY); 0 when it cannot be read.
int rsaBits(const std::vector<BYTE>& der) {
  CERT_PUBLIC_KEY_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(), static_cast<DWORD>(der.size()),
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
    return 0;
  }
  BYTE* blob = nullptr;
  DWORD blobSize = 0;
  const bool decoded = CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, info->PublicKey.pbData,
                                           info->PublicKey.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob,
                                           &blobSize) != FALSE;
  LocalFree(info);
  if (!decoded) return 0;
  int bits = 0;
  if (blobSize >= sizeof(PUBLICKEYSTRUC) + sizeof(RSAPUBKEY)) {
    RSAPUBKEY rsa;
    std::memcpy(&rsa, blob + sizeof(PUBLICKEYSTRUC), sizeof rsa);
    bits = static_cast<int>(rsa.bitlen);
  }
  LocalFree(blob);
  return bits;
}

// crypt32's reading of a SubjectPublicKeyInfo, freed with LocalFree.
struct KeyInfo {
  CERT_PUBLIC_KEY_INFO* info = nullptr;
  KeyInfo() = default;
  KeyInfo(const KeyInfo&) = delete;
  KeyInfo& operator=(const KeyInfo&) = delete;
  ~KeyInfo() { reset(); }
  void reset() {
    if (info != nullptr) LocalFree(info);
    info = nullptr;
  }
  bool read(const std::vector<BYTE>& der) {
    reset();
    DWORD size = 0;
    return CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(), static_cast<DWORD>(der.size()),
                               CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size) != FALSE;
  }
};

// The key as DER (the fingerprint's bytes), as libcrypto writes it back: crypt32's reading
// encoded again, without what followed the key nor lengths in long form; read when the
// encoding fails.
std::string derOfKeyInfo(const CERT_PUBLIC_KEY_INFO& info, const std::vector<BYTE>& read) {
  BYTE* out = nullptr;
  DWORD size = 0;
  if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &info, CRYPT_ENCODE_ALLOC_FLAG, nullptr, &out,
                           &size)) {
    return std::string(read.begin(), read.end());
  }
  std::string der(reinterpret_cast<const char*>(out), size);
  LocalFree(out);
  return der;
}

std::string_view bytesOf(const CRYPT_OBJID_BLOB& blob) {
  return std::string_view(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
}

std::string_view bytesOf(const CRYPT_BIT_BLOB& blob) {
  return std::string_view(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
}

}  // namespace

PublicKey::PublicKey() : handle_(new Handle) {}

PublicKey::~PublicKey() {
  if (handle_->key != nullptr) BCryptDestroyKey(handle_->key);
  delete handle_;
}

bool PublicKey::load(std::string_view text, std::string& problem) {
  std::vector<BYTE> der;
  if (!derOfKeyText(text, der) || der.empty()) {
    problem = "no public key: the file holds neither a PEM 'PUBLIC KEY' nor its DER";
    return false;
  }
  if (pemLabel(text) == "RSA PUBLIC KEY") {
    // PKCS#1, the RSA numbers alone: crypt32 imports them as a SubjectPublicKeyInfo.
    const std::string wrapped =
        rsaSubjectPublicKeyInfo(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
    der.assign(wrapped.begin(), wrapped.end());
  }
  KeyInfo key;
  if (der.empty() || !key.read(der)) {
    problem = "no public key: the file's key cannot be read (a SubjectPublicKeyInfo, 'openssl pkey -pubout', is needed)";
    return false;
  }
  facts_ = KeyFacts{};
  facts_.der = derOfKeyInfo(*key.info, der);
  const std::string algorithm = key.info->Algorithm.pszObjId != nullptr ? key.info->Algorithm.pszObjId : "";
  if (algorithm == szOID_ECC_PUBLIC_KEY) {
    facts_.kind = KeyFacts::Kind::Ec;
    const CRYPT_OBJID_BLOB& parameters = key.info->Algorithm.Parameters;
    const bool written = parameters.cbData > 0 && parameters.pbData[0] == 0x30;
    if (written) {
      // The curve written out: taken only when it is P-256's, and imported as P-256.
      facts_.curve = explicitParametersAreP256(bytesOf(parameters)) ? "P-256" : "on a curve written out, not P-256";
    } else {
      facts_.curve = curveOf(parameters);
    }
    const std::string_view point = bytesOf(key.info->PublicKey);
    if (facts_.curve == "P-256" && (written || (!point.empty() && point[0] != 0x04))) {
      // bcrypt imports a named curve's uncompressed point alone.
      std::string uncompressed;
      if (!uncompressedP256Point(point, uncompressed)) {
        problem = "the key's point is not on the curve P-256";
        return false;
      }
      const std::string named = p256SubjectPublicKeyInfo(uncompressed);
      if (!key.read(std::vector<BYTE>(named.begin(), named.end()))) {
        problem = "the system cannot read the P-256 key";
        return false;
      }
    }
  } else if (algorithm == szOID_RSA_RSA) {
    facts_.kind = KeyFacts::Kind::Rsa;
  }
  bool imported = false;
  if (facts_.kind != KeyFacts::Kind::Unknown) {
    imported = CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, key.info, 0, nullptr, &handle_->key) != FALSE;
  }
  if (facts_.kind == KeyFacts::Kind::Unknown) return true;  // keyAcceptable() names it
  if (!imported) {
    // A key that cannot be imported is only refused: keyAcceptable() says why if it
    // would not be taken anyway, otherwise the import failed.
    if (facts_.kind == KeyFacts::Kind::Ec && facts_.curve != "P-256") return true;
    problem = "the system cannot import the public key (" + keyDescription(facts_) + ")";
    return false;
  }
  if (facts_.kind == KeyFacts::Kind::Rsa) {
    facts_.bits = rsaBits(der);
    if (facts_.bits <= 0) {
      problem = "the system cannot tell the RSA key's length";
      return false;
    }
  }
  return true;
}

SignatureVerdict PublicKey::verify(std::string_view data, std::string_view signature, std::string& problem) const {
  if (handle_->key == nullptr) {
    problem = "no key to verify with";
    return SignatureVerdict::Failed;
  }
  unsigned char digest[32];
  if (!sha256Digest(data, digest)) {
    problem = "the system cannot compute SHA-256";
    return SignatureVerdict::Failed;
  }
  NTSTATUS status = 0;
  if (facts_.kind == KeyFacts::Kind::Ec) {
    std::string rs;
    if (!readDerEcdsaSignature(signature, kP256Bytes, rs)) {
      problem = "the signature is no DER ECDSA signature of a P-256 key";
      return SignatureVerdict::Malformed;
    }
    std::vector<UCHAR> raw(rs.begin(), rs.end());
    status = BCryptVerifySignature(handle_->key, nullptr, digest, sizeof digest, raw.data(),
                                   static_cast<ULONG>(raw.size()), 0);
  } else {
    if (signature.size() != static_cast<std::size_t>(facts_.bits + 7) / 8) {
      problem = "the signature is no signature of this RSA key (" + std::to_string(signature.size()) + " bytes, not " +
                std::to_string((facts_.bits + 7) / 8) + ")";
      return SignatureVerdict::Malformed;
    }
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    std::vector<UCHAR> bytes(signature.begin(), signature.end());
    status = BCryptVerifySignature(handle_->key, &padding, digest, sizeof digest, bytes.data(),
                                   static_cast<ULONG>(bytes.size()), BCRYPT_PAD_PKCS1);
  }
  if (succeeded(status)) return SignatureVerdict::Verified;
  if (status != kInvalidSignature) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    problem = std::string("the system could not verify the signature (status ") + code + ")";
    return SignatureVerdict::Failed;
  }
  problem = "the signature does not match: the file was changed after it was signed, or another key signed it";
  return SignatureVerdict::Mismatch;
}

std::string whyNoSigning() {
  return "the Windows tool does not sign: sign on Linux ('f28upgrade image sign') or with "
         "'openssl dgst -sha256 -sign KEY.pem -out IMAGE.sig IMAGE'";
}

bool signData(std::string_view, std::string_view, std::string&, KeyFacts&, std::string& problem) {
  problem = whyNoSigning();
  return false;
}

}  // namespace cli
