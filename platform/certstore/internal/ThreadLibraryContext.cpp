#include "platform/certstore/internal/ThreadLibraryContext.h"

#include <openssl/crypto.h>

namespace zr::certstore::internal {
namespace {

class tThreadContext {
 public:
  tThreadContext() noexcept : context_(OSSL_LIB_CTX_new()) {}
  ~tThreadContext() { OSSL_LIB_CTX_free(context_); }
  tThreadContext(const tThreadContext&) = delete;
  tThreadContext& operator=(const tThreadContext&) = delete;

  OSSL_LIB_CTX* Get() const noexcept { return context_; }

 private:
  OSSL_LIB_CTX* const context_;
};

}  // namespace

OSSL_LIB_CTX* ThreadLibraryContext() noexcept {
  // A new context loads OpenSSL's default provider when it is first asked
  // for an algorithm, as the process's own does.
  static thread_local const tThreadContext context;
  return context.Get();
}

}  // namespace zr::certstore::internal
