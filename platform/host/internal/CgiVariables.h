#pragma once

#include <microhttpd.h>
#include <sys/socket.h>

#include <string>

#include "platform/host/internal/Exchange.h"

namespace zr::host::internal {

// The numeric form of an IPv4 or IPv6 address, with its port in `port`;
// empty for any other family or none.
std::string NumericAddress(const sockaddr* address, std::string& port);

// The request variables the plug-in reads, under their CGI names: the
// client, the request line, the body's type and length, and every header as
// HTTP_… (repeats joined with ", ").
void FillVariables(MHD_Connection* connection, tExchange& exchange, const char* version);

}  // namespace zr::host::internal
