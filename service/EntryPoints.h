#pragma once

// The plug-in's face towards the web-services host, exported under these plain
// names and nothing else. No exception leaves any of them: a request that
// fails before its response was written gets no body from the plug-in, and
// the host answers with its own error. certmgtInit and certmgtFinalize must
// not overlap with any other call.

#include <cstdint>

class RequestContext;

#define CERTMGT_EXPORT __attribute__((visibility("default")))

extern "C" {
// Creates the service; while one exists, a further call keeps it.
CERTMGT_EXPORT void certmgtInit();
// Serves one request when a service exists; otherwise does nothing.
CERTMGT_EXPORT void certmgtRun(RequestContext* context, std::int32_t request_id);
CERTMGT_EXPORT void certmgtPause();
CERTMGT_EXPORT void certmgtResume();
// Destroys the service; later calls do nothing until certmgtInit runs again.
CERTMGT_EXPORT void certmgtFinalize();
}
