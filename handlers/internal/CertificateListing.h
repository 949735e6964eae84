#pragma once

#include "handlers/CertificateRepo.h"
#include "xml/XMLDocument.h"

namespace zr::certificateManagement::internal {

// How the tree is built. Copying takes the listing's steps as written: each
// element is built on its own and copied in by AddChild, the root replaced by
// element assignment, each serial byte and the version formatted by a printf
// call. Moving builds each element where it stays, level by level, and moves
// the root in, allocating and touching each element once, and spells the
// numbers without formatting calls. Both give the same tree, byte for byte
// once written, and ask the store the same questions in the same order.
enum class tElementTransfer { kCopy, kMove };

// Replaces the root of `response` by "certificates" with one "certificate"
// child per certificate in [begin, end), in that order. The root changes only
// once the whole list is built: an exception leaves `response` as it was.
void DescribeCertificates(iCertificate* const* begin, iCertificate* const* end,
                          tElementTransfer transfer, tXMLDocument& response);

}  // namespace zr::certificateManagement::internal
