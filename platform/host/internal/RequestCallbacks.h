#pragma once

// The callbacks libmicrohttpd calls for every connection and request, in the
// order it calls them; each takes the tHttpServer as its closure.

#include <microhttpd.h>

namespace zr::host::internal {

void* OnRequestLine(void* cls, const char* uri, MHD_Connection* connection);
MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                    const char* version, const char* upload_data, size_t* upload_data_size,
                    void** con_cls);
void OnCompleted(void* cls, MHD_Connection* connection, void** con_cls,
                 enum MHD_RequestTerminationCode reason);
void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                  enum MHD_ConnectionNotificationCode code);

}  // namespace zr::host::internal
