#pragma once

#include "handlers/CertificateRepo.h"
#include "xml/XMLDocument.h"

namespace zr::certificateManagement::testing {

// The listing's steps as they are written, plainly: each element built on
// its own and copied in by AddChild, the root replaced by element
// assignment, each serial byte and the version formatted by a printf call.
// What the handler builds in its own way must write the same bytes and ask
// the store the same questions in the same order. An exception leaves
// `response` as it was.
void DescribeCertificatesByCopying(iCertificate* const* begin, iCertificate* const* end,
                                   tXMLDocument& response);

}  // namespace zr::certificateManagement::testing
