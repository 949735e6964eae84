#include "service/EntryPoints.h"

#include <new>

#include "service/CertificateManagementWebService.h"

namespace {

// The library's only mutable global. Not guarded: the host does not overlap
// Init and Finalize with other calls.
zr::certificateManagement::iWebService* g_service = nullptr;

}  // namespace

// Each entry point stops every exception: unwinding into the host's C frames
// is undefined, and the host has no way to learn about it anyway.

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
  if (g_service == nullptr) {
    return;
  }
  try {
    g_service->Run(context, request_id);
  } catch (...) {
  }
}

void certmgtPause() {
  if (g_service == nullptr) {
    return;
  }
  try {
    g_service->Pause();
  } catch (...) {
  }
}

void certmgtResume() {
  if (g_service == nullptr) {
    return;
  }
  try {
    g_service->Resume();
  } catch (...) {
  }
}

void certmgtFinalize() {
  zr::certificateManagement::iWebService* service = g_service;
  g_service = nullptr;
  try {
    delete service;
  } catch (...) {
  }
}

}  // extern "C"
