/*
 * Reads private keys out of PEM, DER and PKCS#12 input, matches them to certificates, and encrypts
 * and decrypts the form kept at rest. ReadPrivateKey sorts the input by its PEM labels, or by
 * trying DER decoders in turn, and hands it to a reader for that form; DecryptPkcs8 opens
 * encrypted PKCS#8 for the file, bundle and at-rest paths alike. Derivation costs named in PKCS#8
 * and PKCS#12 input are checked before the password is run through them. The entry points that
 * take a password check its length first, because the helpers cast it to int. They also clear
 * OpenSSL's error queue after using it, since failed decoding attempts leave entries there.
 */
#include "platform/certstore/internal/PrivateKeyFile.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/FileContent.h"

namespace zr::certstore::internal {
namespace {

using tPbeParamPtr = std::unique_ptr<PBEPARAM, tOpenSslFree<PBEPARAM, PBEPARAM_free>>;
using tPbe2ParamPtr = std::unique_ptr<PBE2PARAM, tOpenSslFree<PBE2PARAM, PBE2PARAM_free>>;
using tPbkdf2ParamPtr = std::unique_ptr<PBKDF2PARAM, tOpenSslFree<PBKDF2PARAM, PBKDF2PARAM_free>>;
using tScryptParamPtr =
    std::unique_ptr<SCRYPT_PARAMS, tOpenSslFree<SCRYPT_PARAMS, SCRYPT_PARAMS_free>>;

// Turns the pop_free call into a one-argument function that can serve as a template argument of
// tOpenSslFree. It frees the elements as well as the stack, so pointers taken from the stack must
// not outlive it.
void FreeSafes(STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }
void FreeBags(STACK_OF(PKCS12_SAFEBAG) * bags) { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
using tSafesPtr = std::unique_ptr<STACK_OF(PKCS7), tOpenSslFree<STACK_OF(PKCS7), FreeSafes>>;
using tBagsPtr =
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), tOpenSslFree<STACK_OF(PKCS12_SAFEBAG), FreeBags>>;

// OpenSSL's password lengths are ints.
bool PasswordFits(std::size_t length) { return length <= static_cast<std::size_t>(INT_MAX); }

// ASN1_INTEGER_get gives -1 for a number too large for a long, so an oversized count falls below 1
// and is refused like a negative one. With the limit at 1000000, a count of 1000000 passes and
// 1000001 does not.
bool IterationsAllowed(const ASN1_INTEGER* iterations) {
  if (iterations == nullptr) {
    return true;  // absent means 1
  }
  const long value = ASN1_INTEGER_get(iterations);
  return value >= 1 && value <= kMaxKeyFileIterations;
}

// The cost of a password-based encryption algorithm, checked before the
// password is ever run through it.
bool DerivationCostAllowed(const X509_ALGOR* algorithm) {
  const ASN1_OBJECT* object = nullptr;
  int parameter_type = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&object, &parameter_type, &parameter, algorithm);
  if (parameter_type != V_ASN1_SEQUENCE) {
    return true;  // unknown layout: OpenSSL refuses it on its own
  }
  // The parameter is still packed DER at this point; each unpack below makes a separate decoded
  // copy, which its smart pointer frees.
  const ASN1_TYPE* any = algorithm->parameter;
  // Schemes other than PBES2 are read as PBEPARAM, a salt and one iteration count. Parameters that
  // do not decode that way pass this check and are left for the decryption call to reject.
  if (OBJ_obj2nid(object) != NID_pbes2) {
    tPbeParamPtr pbe(static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), any)));
    return pbe == nullptr || IterationsAllowed(pbe->iter);
  }
  tPbe2ParamPtr pbe2(
      static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), any)));
  if (pbe2 == nullptr || pbe2->keyfunc == nullptr || pbe2->keyfunc->parameter == nullptr) {
    return true;
  }
  // PBES2 names its key derivation separately from its cipher, and only the derivation carries a
  // cost, so the cipher half is not looked at.
  const int kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
  if (kdf == NID_id_pbkdf2) {
    tPbkdf2ParamPtr kdf_params(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    return kdf_params == nullptr || IterationsAllowed(kdf_params->iter);
  }
  if (kdf == NID_id_scrypt) {
    tScryptParamPtr kdf_params(static_cast<SCRYPT_PARAMS*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter)));
    if (kdf_params == nullptr) {
      return true;
    }
    // A missing or oversized number comes back as 0 or -1 and fails the lower bounds. The separate
    // upper bounds come before the product so that it cannot overflow: at most 2^20 x 32 x 16 =
    // 2^29. For example, N = 2^20 with r = 16 and p = 1 gives exactly 2^24 and passes, while r =
    // 32 doubles that and is refused.
    const long n = ASN1_INTEGER_get(kdf_params->costParameter);
    const long r = ASN1_INTEGER_get(kdf_params->blockSize);
    const long p = ASN1_INTEGER_get(kdf_params->parallelizationParameter);
    // Work grows with N x r x p; bound it like the PBKDF2 iterations.
    return n >= 1 && r >= 1 && p >= 1 && n <= (1L << 20) && r <= 32 && p <= 16 &&
           n * r * p <= (1L << 24);
  }
  return true;
}

// Opens an encrypted PKCS#8 structure in two stages: the password recovers the PKCS#8 info, then
// the info becomes a key. Whatever makes the first stage fail is reported as kStatusWrongPassword;
// kStatusKeyUnreadable means that decryption worked but OpenSSL could not build a key from the
// result.
std::int32_t DecryptPkcs8(const X509_SIG* sig, const char* password, std::size_t password_length,
                          tPkeyPtr& key) {
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(sig, &algorithm, nullptr);
  if (!DerivationCostAllowed(algorithm)) {
    return kStatusKeyCostExceeded;
  }
  tP8InfoPtr info(PKCS8_decrypt_ex(sig, password, static_cast<int>(password_length), nullptr, nullptr));
  if (info == nullptr) {
    return kStatusWrongPassword;
  }
  key.reset(EVP_PKCS82PKEY_ex(info.get(), nullptr, nullptr));
  return key == nullptr ? kStatusKeyUnreadable : kStatusOk;
}

std::int32_t KeyFromInfo(const PKCS8_PRIV_KEY_INFO* info, tPkeyPtr& key) {
  key.reset(EVP_PKCS82PKEY_ex(info, nullptr, nullptr));
  return key == nullptr ? kStatusKeyUnreadable : kStatusOk;
}

// One overload for each type that DecodeWhole is used with, so the template can free a value by
// its type alone. Decoding another type needs another overload here.
void FreeDecoded(PKCS12* value) { PKCS12_free(value); }
void FreeDecoded(X509_SIG* value) { X509_SIG_free(value); }
void FreeDecoded(PKCS8_PRIV_KEY_INFO* value) { PKCS8_PRIV_KEY_INFO_free(value); }
void FreeDecoded(EVP_PKEY* value) { EVP_PKEY_free(value); }
void FreeDecoded(X509* value) { X509_free(value); }

// Decodes a DER value that must fill the whole buffer. The decoder moves p past the bytes it
// consumed, so a 100-byte value in a 101-byte buffer leaves p one short of the end and is
// rejected. The caller owns the returned value; null means that the bytes are not this form.
template <class T, class Decode>
T* DecodeWhole(const std::vector<std::uint8_t>& der, Decode decode) {
  const unsigned char* p = der.data();
  T* value = decode(nullptr, &p, static_cast<long>(der.size()));
  if (value != nullptr && p != der.data() + der.size()) {
    // Bytes after the value: not this form, and a hostile key file must not
    // leak the part that did decode.
    FreeDecoded(value);
    return nullptr;
  }
  return value;
}

// The first key of the bundle's bags, plain or shrouded.
std::int32_t KeyFromBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password,
                         std::size_t password_length, tPkeyPtr& key) {
  // The first key bag settles the result, even when it fails to decrypt; later keys are not tried.
  // Other bags, such as certificates, are passed over. kStatusNotFound only tells ReadPkcs12 to go
  // on with the next safe, and it is not passed further up.
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
        return KeyFromInfo(PKCS12_SAFEBAG_get0_p8inf(bag), key);
      case NID_pkcs8ShroudedKeyBag:
        return DecryptPkcs8(PKCS12_SAFEBAG_get0_pkcs8(bag), password, password_length, key);
      default:
        break;
    }
  }
  return kStatusNotFound;
}

// Checks the bundle's MAC when it has one, then walks its safes in order until one yields a key or
// a failure. Costs are checked separately for the MAC, for each encrypted safe and, through
// DecryptPkcs8, for a shrouded key, because each names its own derivation.
std::int32_t ReadPkcs12(PKCS12* bundle, const char* password, std::size_t password_length,
                        tPkeyPtr& key) {
  const int length = static_cast<int>(password_length);
  if (PKCS12_mac_present(bundle)) {
    // Stays null when the bundle does not state a count, which IterationsAllowed takes as 1. The
    // check has to come before PKCS12_verify_mac, which already runs the password through that
    // many iterations.
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, bundle);
    if (!IterationsAllowed(iterations)) {
      return kStatusKeyCostExceeded;
    }
    // The MAC tells a wrong password apart from a cipher that fails later.
    if (PKCS12_verify_mac(bundle, password, length) != 1) {
      return kStatusWrongPassword;
    }
  }
  tSafesPtr safes(PKCS12_unpack_authsafes(bundle));
  if (safes == nullptr) {
    return kStatusKeyUnreadable;
  }
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    tBagsPtr bags;
    const int type = OBJ_obj2nid(safe->type);
    if (type == NID_pkcs7_data) {
      bags.reset(PKCS12_unpack_p7data(safe));
    } else if (type == NID_pkcs7_encrypted) {
      if (safe->d.encrypted == nullptr || safe->d.encrypted->enc_data == nullptr ||
          !DerivationCostAllowed(safe->d.encrypted->enc_data->algorithm)) {
        return kStatusKeyCostExceeded;
      }
      bags.reset(PKCS12_unpack_p7encdata(safe, password, length));
      if (bags == nullptr) {
        // Past a good MAC this is a cipher OpenSSL lacks or a damaged bundle.
        return PKCS12_mac_present(bundle) ? kStatusKeyUnreadable : kStatusWrongPassword;
      }
    } else {
      // Safes of other content types cannot be opened with a password here, so they are skipped
      // and do not fail the bundle.
      continue;
    }
    if (bags == nullptr) {
      return kStatusKeyUnreadable;
    }
    const std::int32_t status = KeyFromBags(bags.get(), password, password_length, key);
    // Anything but kStatusNotFound is final: either the key was read or the first key found could
    // not be.
    if (status != kStatusNotFound) {
      return status;
    }
  }
  return kStatusNoPrivateKey;
}

// Carries the password through the single user pointer that OpenSSL hands to the callback. It
// borrows the characters, and the explicit length means they need no terminating zero.
struct tPasswordView {
  const char* data;
  std::size_t length;
};

// Gives OpenSSL the password for an encrypted traditional PEM key and returns its length. A
// password longer than the buffer is refused with -1, because a shortened one would derive a
// different key.
int PasswordCallback(char* buffer, int size, int, void* user) {
  const tPasswordView* password = static_cast<const tPasswordView*>(user);
  if (password->length > static_cast<std::size_t>(size)) {
    return -1;
  }
  std::memcpy(buffer, password->data, password->length);
  return static_cast<int>(password->length);
}

// Looks for a header such as "Proc-Type: 4,ENCRYPTED". The 10 is the length of "Proc-Type:"; a
// shorter header simply does not match. ReadTraditionalPem needs this only after a failed read, to
// tell a wrong password from a damaged key.
bool HasEncryptedHeader(const tPemBlock& block) {
  for (const std::string& header : block.headers) {
    if (header.compare(0, 10, "Proc-Type:") == 0 && header.find("ENCRYPTED") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A traditional PEM key goes back through OpenSSL's own reader, which owns
// the Proc-Type/DEK-Info decryption.
std::int32_t ReadTraditionalPem(const tPemBlock& block, const char* password,
                                std::size_t password_length, tPkeyPtr& key) {
  std::string text = FormatPem(block);
  // The BIO reads text in place without copying it, so text must stay unchanged until the key has
  // been read.
  tBioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::int32_t status = kStatusKeyUnreadable;
  if (bio != nullptr) {
    tPasswordView view{password, password_length};
    key.reset(PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, PasswordCallback, &view, nullptr, nullptr));
    if (key != nullptr) {
      status = kStatusOk;
    } else if (HasEncryptedHeader(block)) {
      status = kStatusWrongPassword;
    }
  }
  // The rebuilt PEM text holds the key itself when the block was not encrypted, so it is wiped on
  // success and failure alike.
  OPENSSL_cleanse(text.data(), text.size());
  return status;
}

// Tries one form after another; the first that decodes the whole input decides, and its status is
// returned without trying the rest. The private forms come first. The public key and certificate
// attempts at the end only serve to answer kStatusNoPrivateKey instead of kStatusKeyUnreadable.
std::int32_t ReadDerKey(const std::vector<std::uint8_t>& der, const char* password,
                        std::size_t password_length, tPkeyPtr& key) {
  if (tPkcs12Ptr bundle(DecodeWhole<PKCS12>(der, d2i_PKCS12)); bundle != nullptr) {
    return ReadPkcs12(bundle.get(), password, password_length, key);
  }
  if (tX509SigPtr sig(DecodeWhole<X509_SIG>(der, d2i_X509_SIG)); sig != nullptr) {
    return DecryptPkcs8(sig.get(), password, password_length, key);
  }
  if (tP8InfoPtr info(DecodeWhole<PKCS8_PRIV_KEY_INFO>(der, d2i_PKCS8_PRIV_KEY_INFO));
      info != nullptr) {
    return KeyFromInfo(info.get(), key);
  }
  // Adapts the library-context variant, which takes five arguments, to the three that DecodeWhole
  // passes.
  const auto auto_private = [](EVP_PKEY** out, const unsigned char** p, long length) {
    return d2i_AutoPrivateKey_ex(out, p, length, nullptr, nullptr);
  };
  if (EVP_PKEY* traditional = DecodeWhole<EVP_PKEY>(der, auto_private); traditional != nullptr) {
    key.reset(traditional);
    return kStatusOk;
  }
  if (tPkeyPtr public_key(DecodeWhole<EVP_PKEY>(der, d2i_PUBKEY)); public_key != nullptr) {
    return kStatusNoPrivateKey;
  }
  if (tX509Ptr certificate(DecodeWhole<X509>(der, d2i_X509)); certificate != nullptr) {
    return kStatusNoPrivateKey;
  }
  return kStatusKeyUnreadable;
}

// Labels are compared whole. A block such as "EC PARAMETERS" is therefore neither traditional nor
// public, and ReadPrivateKey steps over it to the key that follows.
bool IsTraditionalLabel(const std::string& label) {
  return label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "DSA PRIVATE KEY";
}

bool IsPublicLabel(const std::string& label) {
  return label == "PUBLIC KEY" || label == "RSA PUBLIC KEY" || label == "CERTIFICATE" ||
         label == "X509 CERTIFICATE";
}

}  // namespace

void LoadLegacyAlgorithms() {
  // Loaded for the life of the process and never unloaded: a key read on one
  // thread must not lose its cipher to another thread's unload. The handle
  // is kept so leak checkers see the provider as still in use.
  static OSSL_PROVIDER* legacy = nullptr;
  static std::once_flag once;
  // The first caller loads the provider while others wait for it to finish. A failed load counts
  // as done too, so it is not tried again in this process.
  std::call_once(once, [] {
    // Keeps the default provider as the fallback; a missing legacy module
    // only means old bundles stay unreadable.
    legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    if (legacy == nullptr) {
      ERR_clear_error();
    }
  });
}

// On return, key is set only together with kStatusOk. In PEM input the first block with a private
// key label decides the result, whether or not it can be read, and public blocks matter only when
// there is no such block.
std::int32_t ReadPrivateKey(const std::vector<std::uint8_t>& content, const char* password,
                            std::size_t password_length, tPkeyPtr& key) {
  key.reset();
  if (!PasswordFits(password_length)) {
    return kStatusWrongPassword;
  }
  LoadLegacyAlgorithms();
  std::vector<tPemBlock> blocks;
  std::int32_t status = kStatusKeyUnreadable;
  switch (ScanPem(content, blocks)) {
    case tPemScan::kMalformed:
      break;
    case tPemScan::kNotPem:
      // Empty input is answered here and does not reach the DER decoders.
      status = content.empty() ? kStatusKeyUnreadable : ReadDerKey(content, password, password_length, key);
      break;
    case tPemScan::kBlocks: {
      bool saw_public = false;
      for (const tPemBlock& block : blocks) {
        if (block.label == "PRIVATE KEY") {
          tP8InfoPtr info(DecodeWhole<PKCS8_PRIV_KEY_INFO>(block.der, d2i_PKCS8_PRIV_KEY_INFO));
          status = info == nullptr ? kStatusKeyUnreadable : KeyFromInfo(info.get(), key);
          // Forgets a public block seen earlier, so that a certificate followed by a damaged
          // private key reports kStatusKeyUnreadable and not kStatusNoPrivateKey. The break then
          // leaves the loop over the blocks, not the switch.
          saw_public = false;
          break;
        }
        if (block.label == "ENCRYPTED PRIVATE KEY") {
          tX509SigPtr sig(DecodeWhole<X509_SIG>(block.der, d2i_X509_SIG));
          status = sig == nullptr ? kStatusKeyUnreadable
                                  : DecryptPkcs8(sig.get(), password, password_length, key);
          saw_public = false;
          break;
        }
        if (IsTraditionalLabel(block.label)) {
          status = ReadTraditionalPem(block, password, password_length, key);
          saw_public = false;
          break;
        }
        if (IsPublicLabel(block.label)) {
          saw_public = true;
        }
      }
      if (saw_public && key == nullptr && status == kStatusKeyUnreadable) {
        status = kStatusNoPrivateKey;
      }
      break;
    }
  }
  // The decoded blocks may hold plain key bytes, so they are overwritten before the vector gives
  // its memory back. The cases above break instead of returning so that control always comes
  // through here.
  for (tPemBlock& block : blocks) {
    if (!block.der.empty()) {
      OPENSSL_cleanse(block.der.data(), block.der.size());
    }
  }
  if (status != kStatusOk) {
    key.reset();
  }
  ERR_clear_error();
  return status;
}

std::int32_t CheckKeyBelongsTo(X509* certificate, EVP_PKEY* key) {
  // Converting to PKCS#8 needs the private half, so this fails for a key that has only a public
  // one. The result is otherwise unused. The step is needed because X509_check_private_key
  // compares public parts only and would accept such a key.
  tP8InfoPtr info(EVP_PKEY2PKCS8(key));
  if (info == nullptr) {
    ERR_clear_error();
    return kStatusNoPrivateKey;
  }
  const int match = X509_check_private_key(certificate, key);
  ERR_clear_error();
  return match == 1 ? kStatusOk : kStatusKeyMismatch;
}

// Converts the key to PKCS#8, encrypts it under the password and writes the DER to out, which
// stays empty on failure.
std::int32_t EncryptKeyAtRest(EVP_PKEY* key, const char* password, std::size_t password_length,
                              std::vector<std::uint8_t>& out) {
  out.clear();
  if (!PasswordFits(password_length)) {
    return kStatusInternalError;
  }
  tP8InfoPtr info(EVP_PKEY2PKCS8(key));
  if (info == nullptr) {
    ERR_clear_error();
    return kStatusNoPrivateKey;
  }
  unsigned char salt[16];
  unsigned char iv[16];
  // Both values are drawn afresh on each call, so encrypting the same key twice under one password
  // gives different bytes. The IV's 16 bytes are the AES block size.
  if (RAND_bytes(salt, sizeof salt) != 1 || RAND_bytes(iv, sizeof iv) != 1) {
    ERR_clear_error();
    return kStatusInternalError;
  }
  // The iteration count must stay within kMaxKeyFileIterations, or DecryptPkcs8 would refuse the
  // store's own keys; 330000 is under the limit of 1000000.
  tAlgorPtr pbe(PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), static_cast<int>(kKeyAtRestIterations), salt,
                                     sizeof salt, iv, NID_hmacWithSHA256, nullptr));
  if (pbe == nullptr) {
    ERR_clear_error();
    return kStatusInternalError;
  }
  tX509SigPtr sig(PKCS8_set0_pbe_ex(password, static_cast<int>(password_length), info.get(), pbe.get(),
                                    nullptr, nullptr));
  if (sig == nullptr) {
    ERR_clear_error();
    return kStatusInternalError;
  }
  // Only a successful call takes the algorithm over. Releasing it earlier would leak it on
  // failure, and not releasing it would free it twice.
  pbe.release();  // owned by sig from here on
  // Starting from null makes i2d_X509_SIG allocate the buffer itself, which is why it goes back
  // through OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_X509_SIG(sig.get(), &der);
  if (length <= 0) {
    ERR_clear_error();
    return kStatusInternalError;
  }
  out.assign(der, der + length);
  OPENSSL_free(der);
  return kStatusOk;
}

// Accepts only a single encrypted PKCS#8 value with nothing after it, the form EncryptKeyAtRest
// writes. The key stays empty unless the result is kStatusOk.
std::int32_t DecryptKeyAtRest(const std::vector<std::uint8_t>& der, const char* password,
                              std::size_t password_length, tPkeyPtr& key) {
  key.reset();
  if (!PasswordFits(password_length)) {
    return kStatusWrongPassword;
  }
  tX509SigPtr sig(DecodeWhole<X509_SIG>(der, d2i_X509_SIG));
  const std::int32_t status =
      sig == nullptr ? kStatusKeyUnreadable : DecryptPkcs8(sig.get(), password, password_length, key);
  ERR_clear_error();
  return status;
}

}  // namespace zr::certstore::internal
