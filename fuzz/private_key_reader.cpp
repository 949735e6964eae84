// The store's private-key reader on arbitrary key files and passwords: one of
// its statuses, and a key exactly when it reports success.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/PrivateKeyFile.h"

namespace {

using namespace zr::certstore;
using namespace zr::certstore::internal;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoadLegacyAlgorithms();
  return 0;
}

// Input: a length byte n (taken modulo 64), n bytes of password, the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxFileBytes) {
    return 0;
  }
  const std::size_t password_length = std::min<std::size_t>(data[0] % 64, size - 1);
  // Zero-terminated, as the store hands passwords over, zero bytes inside
  // included.
  const std::string password(reinterpret_cast<const char*>(data) + 1, password_length);
  const std::vector<std::uint8_t> content(data + 1 + password_length, data + size);

  tPkeyPtr key;
  const std::int32_t status =
      ReadPrivateKey(content, password.c_str(), password.size(), key);
  FUZZ_CHECK(status == kStatusOk || status == kStatusWrongPassword ||
             status == kStatusNoPrivateKey || status == kStatusKeyCostExceeded ||
             status == kStatusKeyUnreadable);
  FUZZ_CHECK((status == kStatusOk) == (key != nullptr));
  return 0;
}
