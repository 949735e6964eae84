#pragma once

#include <cstdint>

#include "http/iOutputStream.h"
#include "platform/certstore/CertificateDetailsRepo.h"

namespace zr::certificateInfo {

// Answers "certificateGetAllDetails" on `out` with the details of every
// certificate `repository` holds, or with the bare root and the status when
// there is no repository (-375200) or the store fails. Each certificate's
// element is built and written into memory on its own, so the tree never
// holds more than one certificate; the answer goes to `out` only once it is
// complete, so a failure halfway is answered with its status, never with a
// cut list. The bytes are those the whole tree would have been written as.
// Returns the status answered, or the flush's status after a success.
std::int32_t AnswerAllDetails(certificateManagement::iOutputStream& out,
                              certstore::iCertificateDetailsRepo* repository);

}  // namespace zr::certificateInfo
