#pragma once

#include "handlers/CertificateRepo.h"
#include "xml/XMLDocument.h"

namespace zr::certificateManagement::internal {

// Replaces the root of `response` by "certificates" with one "certificate"
// child per certificate in [begin, end), in that order. Each element is
// built where it stays, level by level, and the numbers are spelled without
// formatting calls; the tests hold the plain form (each element built on its
// own and copied in) that it must match byte for byte, asking the store the
// same questions in the same order. The root changes only once the whole
// list is built: an exception leaves `response` as it was.
void DescribeCertificates(iCertificate* const* begin, iCertificate* const* end,
                          tXMLDocument& response);

}  // namespace zr::certificateManagement::internal
