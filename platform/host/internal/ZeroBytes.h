#pragma once

#include <microhttpd.h>

#include <cstdint>

#include "platform/host/HostRequest.h"

namespace zr::host::internal {

// Whether the request's head held a zero byte that libmicrohttpd 0.9.75 cut
// the method, target or a field's value at: every text it hands over ends at
// the first zero byte, lengths included, so the host would act on a value the
// client did not send, and a proxy in front may have read the whole one. A
// field line that starts with a zero byte even ends the head early, and what
// follows becomes the body or the next request. `target_address` is where the
// URI-log callback saw the target; `method` and `version` are the access
// callback's. A head whose pieces do not lie where that version keeps them
// cannot be vouched for and counts as holding one.
//
// Only a library of the version whose layout this knows is looked at: under
// another one every head might look cut and every request be refused, so
// there the check is skipped, which the host reports once when it starts.
bool HeadHoldsZeroByte(MHD_Connection* connection, std::uintptr_t target_address,
                       std::size_t target_size, const char* method, const char* version);

// Whether the running libmicrohttpd keeps heads the way the check above reads
// them.
bool HeadLayoutIsKnown() noexcept;

// Whether a form field's name or value holds a zero byte: a plug-in reads
// them as zero-terminated text and would see a shorter one.
bool FieldsHoldZeroByte(const tFieldList& fields) noexcept;

}  // namespace zr::host::internal
