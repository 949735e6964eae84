#include "service/EntryPoints.h"

#include <new>

#include "service/CertificateManagementWebService.h"

namespace {

using zr::certificateManagement::iWebService;

// The library's only mutable global. Not guarded: the host does not overlap
// Init and Finalize with other calls.
iWebService* g_service = nullptr;

// Every entry point stops every exception: unwinding into the host's C frames
// is undefined, and the host has no way to learn about a failure anyway.
template <class Call>
void WithService(Call&& call) noexcept {
  if (g_service == nullptr) {
    return;
  }
  try {
    call(*g_service);
  } catch (...) {
  }
}

}  // namespace

extern "C" {

void certmgtInit() {
  if (g_service != nullptr) {
    return;
  }
  try {
    // A failed construction releases the memory and leaves no service.
    g_service = new (std::nothrow) zr::certificateManagement::tCertificateManagementWebService();
  } catch (...) {
  }
}

void certmgtRun(RequestContext* context, std::int32_t request_id) {
  WithService([&](iWebService& service) { service.Run(context, request_id); });
}

void certmgtPause() {
  WithService([](iWebService& service) { service.Pause(); });
}

void certmgtResume() {
  WithService([](iWebService& service) { service.Resume(); });
}

void certmgtFinalize() {
  iWebService* service = g_service;
  g_service = nullptr;
  // Destructors are noexcept: nothing can leave here.
  delete service;
}

}  // extern "C"
