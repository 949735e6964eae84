#pragma once

#include <microhttpd.h>

#include <cstddef>
#include <cstdint>

#include "platform/host/internal/Exchange.h"

namespace zr::host::internal {

// Chooses how the body of a request for a plug-in is taken apart, by its
// content type: multipart parts are spooled to upload files while they
// arrive, a form-encoded or any other body is collected whole.
void ChooseBodyParser(MHD_Connection* connection, tExchange& exchange);

// How much of a refused body is read and dropped before the answer: a
// client that is still sending when the connection closes is reset and
// never reads the 413, so the host reads on to the end of a body that is
// merely too large, but not without bound.
std::uint64_t DrainLimit(const tServerOptions& options) noexcept;

// One piece of the body as libmicrohttpd hands it over. Past a limit the
// request is refused with 413: its uploads are removed at once, the rest of
// the body is dropped up to the drain limit, and the answer, which closes
// the connection, follows the body's end (or the drain limit).
MHD_Result ReceiveBody(MHD_Connection* connection, tExchange& exchange, const char* data,
                       std::size_t size);

// The body is in: the form fields, the raw body and the uploads go into the
// request for the plug-in, then the query string's fields. Returns 0, or the
// status to answer instead: 400, closing the connection too, when a field
// holds a zero byte. Raises std::bad_alloc.
unsigned FinishBody(tExchange& exchange);

}  // namespace zr::host::internal
