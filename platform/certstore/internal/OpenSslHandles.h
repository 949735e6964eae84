/*
 * Ties OpenSSL objects to std::unique_ptr, so each is released by its matching library function
 * when its handle goes away; a tBioPtr releases the whole chain from its BIO on.
 */
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace zr::certstore::internal {

// Free must return void: BIO_free returns int and would not match, unlike BIO_free_all.
template <class T, void (*Free)(T*)>
struct tOpenSslFree {
  // unique_ptr skips this call when it holds null.
  void operator()(T* p) const noexcept { Free(p); }
};

using tX509Ptr = std::unique_ptr<X509, tOpenSslFree<X509, X509_free>>;
using tPkeyPtr = std::unique_ptr<EVP_PKEY, tOpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using tBioPtr = std::unique_ptr<BIO, tOpenSslFree<BIO, BIO_free_all>>;
using tPkcs12Ptr = std::unique_ptr<PKCS12, tOpenSslFree<PKCS12, PKCS12_free>>;
using tX509SigPtr = std::unique_ptr<X509_SIG, tOpenSslFree<X509_SIG, X509_SIG_free>>;
using tP8InfoPtr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, tOpenSslFree<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using tAlgorPtr = std::unique_ptr<X509_ALGOR, tOpenSslFree<X509_ALGOR, X509_ALGOR_free>>;

}  // namespace zr::certstore::internal
