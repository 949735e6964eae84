#pragma once

#include <microhttpd.h>

#include <cstddef>
#include <string>

#include "platform/host/internal/Exchange.h"

namespace zr::host::internal {

// Strict-Transport-Security, for an answer sent over HTTPS.
void AddTransportSecurity(MHD_Response* response);

// Every answer leaves through here. `response` is consumed.
MHD_Result QueueResponse(MHD_Connection* connection, tExchange& exchange, unsigned status,
                         MHD_Response* response, std::size_t bytes, bool close);

// With the plug-in's content type, headers and redirect. `response` is
// consumed.
MHD_Result Queue(MHD_Connection* connection, tExchange& exchange, unsigned status,
                 MHD_Response* response, std::size_t bytes, const char* mime_type,
                 const tFieldList* headers, const std::string* location);

// The plug-in's body moves into the response rather than being copied:
// libmicrohttpd frees it once the answer has been sent. Null when the
// response could not be made; the body is unchanged then.
MHD_Response* ResponseTakingBody(tAnswerBody& body);

// The host's own answer for `status`: a one-line text body.
MHD_Result QueueHostError(MHD_Connection* connection, tExchange& exchange, unsigned status,
                          const tFieldList* headers = nullptr, bool close = false);

}  // namespace zr::host::internal
