#include "certinfo/EntryPoints.h"

#include <new>

#include "certinfo/CertificateInfoWebService.h"
#include "certinfo/SureAnswer.h"
#include "http/HostInterface.h"
#include "service/ServiceStatus.h"

namespace {

zr::certificateInfo::tCertificateInfoWebService* g_info_service = nullptr;

// Memory ran out before a handler took the request (building the request,
// reading the handler's name, the reply to a name no handler bears before it
// wrote anything), so the host has no byte yet: the status goes as a
// document of its own, under the root a reply without a name gets.
void AnswerOutOfMemory(std::int32_t request_id) noexcept {
  char document[zr::certificateInfo::kStatusDocumentCapacity];
  const std::size_t length =
      zr::certificateInfo::StatusDocument(document, "status", zr::certificateManagement::kStatusOutOfMemory);
  SetHTTPResponseMimeType_C_REST_ZR_KOBA_(request_id, "text/xml");
  WriteOutput_C_REST_ZR_KOBA_(request_id, document, static_cast<std::uint32_t>(length));
  FlushOutput_ZR_KOBA_(request_id);
}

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
  // Unwinding into the host's C frames would be undefined. Each handler
  // answers its own failures; a client address that is not an address stays
  // unanswered, as with the certificate plug-in.
  try {
    g_info_service->Run(context, request_id);
  } catch (const std::bad_alloc&) {
    AnswerOutOfMemory(request_id);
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
