// Linux: signatures made and checked by libcrypto (Debian libssl-dev), through its EVP
// interface, which reads the same PEM and DER files as the openssl command.
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "checks/signature.h"

namespace cli {

// Owns one key reference: load frees the old one before taking another, and the destructor frees
// the last. A null key means none is loaded, which verify answers with Failed.
struct PublicKey::Handle {
  EVP_PKEY* key = nullptr;
};

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The BIO reads the caller's bytes in place, so text must outlive it. It can come back null, which
// both callers test before they read from it.
Bio memoryOf(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// libcrypto's last reason, for a message ("" when it gave none); its queue is emptied.
std::string libraryReason() {
  // Peeked before the queue is cleared, or there would be nothing left to report. Clearing drops
  // the older entries too, so a later failure cannot show this one's reason.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string();
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(" (") + reason + ")" : std::string();
}

// A passphrase is never asked for: an encrypted private key is refused.
int noPassphrase(char*, int, int, void*) { return -1; }

KeyFacts factsOf(EVP_PKEY* key) {
  KeyFacts facts;
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, which is why it is freed below. On
  // failure the length is not positive and facts.der is left unset.
  const int length = i2d_PUBKEY(key, &der);
  if (length > 0) facts.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      facts.kind = KeyFacts::Kind::Ec;
      char group[80] = {0};
      std::size_t got = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &got) == 1) {
        // The group comes as libcrypto's short name: prime256v1 becomes P-256 here, while
        // secp256k1, which has no NIST name, keeps its own.
        const char* nist = EC_curve_nid2nist(OBJ_sn2nid(group));
        facts.curve = nist != nullptr ? nist : group;
      }
      break;
    }
    case EVP_PKEY_RSA:
      facts.kind = KeyFacts::Kind::Rsa;
      facts.bits = EVP_PKEY_get_bits(key);
      break;
    default: break;
  }
  return facts;
}

// Whether the signature has the form of one of this key's: a DER ECDSA-Sig-Value, or as
// many bytes as the RSA modulus.
bool signatureFits(const KeyFacts& facts, std::string_view signature, std::string& problem) {
  if (facts.kind == KeyFacts::Kind::Rsa) {
    // Rounded up to whole bytes: 2048 bits give (2048 + 7) / 8 = 256, and 2047 bits give 256 too.
    const std::size_t bytes = static_cast<std::size_t>(facts.bits + 7) / 8;
    if (signature.size() == bytes) return true;
    problem = "the signature is no signature of this RSA key (" + std::to_string(signature.size()) + " bytes, not " +
              std::to_string(bytes) + ")";
    return false;
  }
  // libcrypto's reader takes BER too (lengths in long form, padded integers): the
  // shared strict reader decides, as on every platform.
  std::string rs;
  if (readDerEcdsaSignature(signature, kP256Bytes, rs)) return true;
  problem = "the signature is no DER ECDSA signature of a " + facts.curve + " key";
  return false;
}

}  // namespace

PublicKey::PublicKey() : handle_(new Handle) {}

PublicKey::~PublicKey() {
  EVP_PKEY_free(handle_->key);
  delete handle_;
}

// Replaces the key held. The old one goes first, so a failed load leaves no key at all instead of
// the previous one.
bool PublicKey::load(std::string_view text, std::string& problem) {
  EVP_PKEY_free(handle_->key);
  handle_->key = nullptr;
  // 0x30 is the DER tag of a SEQUENCE, with which a public key's DER begins; anything else is
  // tried as PEM.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0x30) {
    const unsigned char* at = reinterpret_cast<const unsigned char*>(text.data());
    handle_->key = d2i_PUBKEY(nullptr, &at, static_cast<long>(text.size()));
  } else {
    Bio bio = memoryOf(text);
    // The callback matters: without one, libcrypto would ask for a passphrase at the terminal when
    // the PEM is encrypted.
    if (bio) handle_->key = PEM_read_bio_PUBKEY(bio.get(), nullptr, &noPassphrase, nullptr);
  }
  if (handle_->key == nullptr) {
    problem = "no public key: the file holds neither a PEM 'PUBLIC KEY' nor its DER" + libraryReason();
    return false;
  }
  facts_ = factsOf(handle_->key);
  return true;
}

SignatureVerdict PublicKey::verify(std::string_view data, std::string_view signature, std::string& problem) const {
  if (handle_->key == nullptr) {
    problem = "no key to verify with";
    return SignatureVerdict::Failed;
  }
  // The form is checked before any cryptography, so a signature file of the wrong format is told
  // as Malformed and not as a Mismatch.
  if (!signatureFits(facts_, signature, problem)) return SignatureVerdict::Malformed;
  MdContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, handle_->key) != 1) {
    problem = "the system cannot verify with this key" + libraryReason();
    return SignatureVerdict::Failed;
  }
  // 1 is a match, 0 a signature that does not match, and a negative value an error in libcrypto,
  // which says nothing about the file and so must not be told as a mismatch.
  const int result =
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (result == 1) {
    ERR_clear_error();
    return SignatureVerdict::Verified;
  }
  // Taken before the branches so that a mismatch empties the error queue too, though its message
  // leaves the reason out.
  const std::string reason = libraryReason();
  if (result == 0) {
    problem = "the signature does not match: the file was changed after it was signed, or another key signed it";
    return SignatureVerdict::Mismatch;
  }
  problem = "the system could not verify the signature" + reason;
  return SignatureVerdict::Failed;
}

std::string whyNoSigning() { return std::string(); }

bool signData(std::string_view data, std::string_view privateKey, std::string& signature, KeyFacts& key,
              std::string& problem) {
  Bio bio = memoryOf(privateKey);
  Pkey pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassphrase, nullptr) : nullptr, &EVP_PKEY_free);
  if (!pkey) {
    problem = "no private key: the file holds no unencrypted PEM private key (PKCS#8 'PRIVATE KEY' or 'EC PRIVATE "
              "KEY')" + libraryReason();
    return false;
  }
  key = factsOf(pkey.get());
  if (!keyAcceptable(key, problem)) return false;
  MdContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t length = 0;
  // With a null output buffer EVP_DigestSign only reports the largest size the signature can have;
  // the second call does the signing.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    problem = "the system cannot sign with this key" + libraryReason();
    return false;
  }
  std::string out(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(&out[0]), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    problem = "the system could not sign" + libraryReason();
    return false;
  }
  // The second call sets length to the bytes written. For P-256 the buffer has 72 bytes and the
  // DER signature often 70 or 71, so without this zero bytes would trail it.
  out.resize(length);
  signature = std::move(out);
  return true;
}

}  // namespace cli
