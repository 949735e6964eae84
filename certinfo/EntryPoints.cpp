#include "certinfo/EntryPoints.h"

#include <new>

#include "certinfo/CertificateInfoWebService.h"

namespace {

zr::certificateInfo::tCertificateInfoWebService* g_info_service = nullptr;

}  // namespace

extern "C" {

void certinfoInit() {
  if (g_info_service == nullptr) {
    // A failed construction leaves no service; requests then get the host's 500.
    g_info_service = new (std::nothrow) zr::certificateInfo::tCertificateInfoWebService();
  }
}

void certinfoRun(RequestContext* context, std::int32_t request_id) {
  if (g_info_service == nullptr) {
    return;
  }
  // Unwinding into the host's C frames would be undefined.
  try {
    g_info_service->Run(context, request_id);
  } catch (...) {
  }
}

// Nothing is held between requests that pausing would release.
void certinfoPause() {}
void certinfoResume() {}

void certinfoFinalize() {
  delete g_info_service;
  g_info_service = nullptr;
}

}  // extern "C"
