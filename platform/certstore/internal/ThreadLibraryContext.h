#pragma once

#include <openssl/types.h>

namespace zr::certstore::internal {

// An OpenSSL library context of the calling thread's own, made on first use
// and freed when the thread ends; null when it cannot be made. OpenSSL 3.0
// looks up the decoder for a certificate's public key in its context's store
// for every certificate it parses, under locks that every thread of the
// process takes: with uploads on several host threads at once, those locks
// were over half of an upload's processor time. A context per thread has a
// store per thread. Objects made in it must not outlive the thread.
OSSL_LIB_CTX* ThreadLibraryContext() noexcept;

}  // namespace zr::certstore::internal
