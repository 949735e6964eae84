#pragma once

#include "handlers/CertificateRepo.h"
#include "xml/XMLDocument.h"

namespace zr::certificateManagement::internal {

// How a finished element joins its parent and the answer's root replaces the
// prepared one: copied, as AddChild and element assignment do, or moved in.
// Both give the same tree; moving allocates and touches each element once,
// which matters once a listing outgrows the processor's caches.
enum class tElementTransfer { kCopy, kMove };

// Replaces the root of `response` by "certificates" with one "certificate"
// child per certificate in [begin, end), in that order. The root changes only
// once the whole list is built: an exception leaves `response` as it was.
void DescribeCertificates(iCertificate* const* begin, iCertificate* const* end,
                          tElementTransfer transfer, tXMLDocument& response);

}  // namespace zr::certificateManagement::internal
