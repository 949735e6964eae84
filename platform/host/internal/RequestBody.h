#pragma once

#include <microhttpd.h>

#include <cstddef>

#include "platform/host/internal/Exchange.h"

namespace zr::host::internal {

// Chooses how the body of a request for a plug-in is taken apart, by its
// content type: multipart parts are spooled to upload files while they
// arrive, a form-encoded or any other body is collected whole.
void ChooseBodyParser(MHD_Connection* connection, tExchange& exchange);

// One piece of the body as libmicrohttpd hands it over; answers 413 and
// closes once a limit is passed.
MHD_Result ReceiveBody(MHD_Connection* connection, tExchange& exchange, const char* data,
                       std::size_t size);

// The body is in: the form fields, the raw body and the uploads go into the
// request for the plug-in, then the query string's fields. Returns 0, or the
// status to answer instead. Raises std::bad_alloc.
unsigned FinishBody(tExchange& exchange);

}  // namespace zr::host::internal
