#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/certstore/internal/OpenSslHandles.h"

namespace zr::certstore::internal {

// PBKDF2-HMAC-SHA256 iterations for keys at rest: about 100 ms per
// derivation on the machines the store runs on (bench/certstore measures it).
inline constexpr std::uint32_t kKeyAtRestIterations = 330000;

// Upper bound on the iterations of any key derivation found in a key file or
// PKCS#12 bundle (about three times our own cost); a hostile file could
// otherwise pin the process for hours.
inline constexpr long kMaxKeyFileIterations = 1000000;

// Reads a private key in PEM or DER: PKCS#8 (encrypted or not), the
// traditional forms (the encrypted PEM one included), or a PKCS#12 bundle.
// Statuses: kStatusOk; kStatusWrongPassword when the content is a readable
// encrypted structure that the password does not open (a bundle's MAC first);
// kStatusNoPrivateKey for a public key or certificate; kStatusKeyCostExceeded;
// kStatusKeyUnreadable for anything else.
std::int32_t ReadPrivateKey(const std::vector<std::uint8_t>& content, const char* password,
                            std::size_t password_length, tPkeyPtr& key);

// kStatusOk when the key holds private material and its public half is the
// certificate's; kStatusNoPrivateKey or kStatusKeyMismatch otherwise.
std::int32_t CheckKeyBelongsTo(X509* certificate, EVP_PKEY* key);

// The key as DER EncryptedPrivateKeyInfo: PBES2 with PBKDF2-HMAC-SHA256
// (kKeyAtRestIterations, 16-byte random salt) and AES-256-CBC.
std::int32_t EncryptKeyAtRest(EVP_PKEY* key, const char* password, std::size_t password_length,
                              std::vector<std::uint8_t>& out);

// The reverse, for the tool and for checks; kStatusWrongPassword or
// kStatusKeyUnreadable on failure.
std::int32_t DecryptKeyAtRest(const std::vector<std::uint8_t>& der, const char* password,
                              std::size_t password_length, tPkeyPtr& key);

// Makes the algorithms of OpenSSL's legacy provider (RC2 and 3DES bundles)
// available next to the default ones. Idempotent; safe from any thread.
void LoadLegacyAlgorithms();

}  // namespace zr::certstore::internal
