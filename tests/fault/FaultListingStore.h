#pragma once

// The certificate plug-in's store for the fault sweeps: GetCertificateRepo
// over two certificates in memory, one of them with the identifier below.

#include <vector>

#include "tests/fault/FaultPlatform.h"

namespace fault {

inline constexpr const char kStoredId[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

// The requests every fault sweep of the certificate plug-in serves: a
// listing, a removal, a removal of a malformed identifier, an upload with its
// key, and an unknown handler.
std::vector<tNamedRequest> RequestCases();

}  // namespace fault
