#pragma once

#include <cstdint>
#include <new>

#include "platform/certstore/CertStoreStatus.h"

namespace zr::certstore::internal {

// A repository operation's status. Only std::bad_alloc leaves the library;
// anything else the utility library might raise becomes a status.
template <class Operation>
std::int32_t Guarded(Operation&& operation) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return kStatusInternalError;
  }
}

}  // namespace zr::certstore::internal
